/* osver_util.h -- what the version registry tests share: an empty registry
 * per test, a family's list as text, a temporary firmware store. */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config.h"
#include "osver.h"
#include "simpletables.h"
#include "testutil.h"

/* Frees every entry of every family and empties the lists and indexes. */
inline void osver_reset() {
    osver_index_reset();
    for (auto& head : os_versions) {
        T_ost_entry* e = head.exchange(nullptr);
        while (e) {
            T_ost_entry* next = e->next.load();
            quvlib_free((void*)e->string, nullptr);
            e->~T_ost_entry();
            quvlib_free(e, nullptr);
            e = next;
        }
    }
}

/* Empties the firmware file-name table. */
inline void fwfnames_reset() {
    for (int i = 0; i < simpletable_elems(DT_FWFNAMES); i++)
        quvlib_free(fwfnames[i].string, nullptr);
    quvlib_free(fwfnames, nullptr);
    fwfnames = nullptr;
    fwfname_map.clear();
    simpletable_elems(DT_FWFNAMES, 0, 0);
}

/* The family's versions, head first, as "text,text"; deleted ones in brackets. */
inline std::string osver_list(T_ost family) {
    std::string out;
    for (T_ost_entry* e = os_versions[family].load(); e; e = e->next.load()) {
        if (!out.empty())
            out += ",";
        out += e->deleted ? "[" + std::string(e->string) + "]" : e->string;
    }
    return out;
}

/* A parsed version, for add_osver under its lock. */
inline T_ost_entry* osver_add(T_ost family, const char* text, int dbindex) {
    T_ver_mmp v;
    EXPECT_EQ(create_ver_mmp(text, &v, 0, nullptr, 1), 0) << text;
    pthread_mutex_lock(&device_osver_lock);
    T_ost_entry* e = add_osver(family, text, v, dbindex);
    pthread_mutex_unlock(&device_osver_lock);
    return e;
}

/* SRVDIR_FW and FWDOWN_COMPLETE pointing at a fresh store under dir. */
struct FwStore {
    std::string root;
    explicit FwStore(const std::string& dir) : root(dir + "/fw") {
        std::filesystem::create_directories(root);
        g_config_legacy_read = 1;
        EXPECT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, ("SRVDIR_FW=" + root).c_str()), 0);
        EXPECT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, "FWDOWN_COMPLETE=download.done"), 0);
    }
    /* Creates root/rel (a file with text, or a directory when rel ends in '/'). */
    void make(const std::string& rel) const {
        std::string p = root + "/" + rel;
        if (p.back() == '/') {
            std::filesystem::create_directories(p);
            return;
        }
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        write_file(p, "fw");
    }
};
