/* upgpkg.cpp -- the agent upgrade packages, read into memory once at
 * start-up; the file download serves them from there. Each row is loaded on
 * its own: one missing package must not leave the other families without
 * theirs. */
#include <sys/stat.h>

#include <cstdio>

#include "fwdown.h"
#include "tavikw.h"

/* Two rows share the ICR OS package directory; it is loaded for each. */
T_served_file served_files[SERVED_FILES] = {
    {"atavikw_upgrade.tgz", DEVT_CONEL, "agent_advantech", nullptr, 0},
    {"atavikw_upgrade.tgz", DEVT_OWRT, "agent_owrt", nullptr, 0},
    {"atavikw_upgrade.tgz", DEVT_LINUX, "agent_linux", nullptr, 0},
    {"atavikw_upgrade.tgz", DEVT_TELTO, "agent_teltonika", nullptr, 0},
    {"atavikw_upgrade.tgz", DEVT_ZTVEKA, "agent_advantech", nullptr, 0},
};
int upg_packages_initialized = 0;

/* Reads path whole into f; QRV_EFAIL (logged) leaves f without content. */
static int load_one(T_served_file* f, const char* path) {
    char esc[256];
    struct stat st;
    quvlib_free(f->content, nullptr);
    f->content = nullptr;
    f->content_size = 0;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        quvlib_debug_area(0, QDA_DBGSYS, QDL_WARN, "Upgrade package %s cannot be found.",
                          log_text(esc, sizeof esc, path));
        return QRV_EFAIL;
    }
    FILE* fp = fopen(path, "rb");
    if (fp == nullptr) {
        quvlib_debug_area(0, QDA_DBGSYS, QDL_WARN, "Upgrade package %s cannot be opened.",
                          log_text(esc, sizeof esc, path));
        return QRV_EFAIL;
    }
    size_t size = (size_t)st.st_size;
    char* buf = quvlib_alloc(size + 1, nullptr);
    size_t got = fread(buf, 1, size, fp);
    fclose(fp);
    if (got != size) {
        quvlib_free(buf, nullptr);
        quvlib_debug_area(0, QDA_DBGSYS, QDL_WARN, "Upgrade package %s read problem.",
                          log_text(esc, sizeof esc, path));
        return QRV_EFAIL;
    }
    f->content = buf;
    f->content_size = size;
    return 0;
}

int read_upg_packages() {
    const char* bindir = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_BINDIR);
    char path[QUV_PATH_LEN];
    int rv = 0;
    for (T_served_file& f : served_files) {
        snprintf(path, sizeof path, "%s/agents/%s/%s", bindir, f.init_path, f.fname);
        if (load_one(&f, path) != 0)
            rv = QRV_EFAIL;
    }
    if (rv == 0)
        upg_packages_initialized++;
    return rv;
}
