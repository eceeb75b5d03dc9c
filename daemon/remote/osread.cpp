/* osread.cpp -- OS and firmware versions that the user interface (or another
 * writer of the database) entered, taken into the version registry. The
 * texts name directories of the firmware store, so only texts that can be
 * one path component are taken. */
#include <cstring>
#include <string>

#include "fwdown.h"
#include "tavikw.h"

/* 1 for a text that may become a path component of the firmware store and
 * of firmware registration: no '/', no control byte, no leading '.'. */
static int osver_text_ok(const char* t) {
    if (*t == '.')
        return 0;
    for (const unsigned char* p = (const unsigned char*)t; *p; p++)
        if (*p == '/' || *p < 0x20 || *p == 0x7f)
            return 0;
    return 1;
}

/* The families whose versions others enter, in reading order. */
static const T_ost read_families[] = {OST_CONELOS, OST_ZTVEKAOS, OST_RUTOS};

int read_os_versions(MYSQL* db_conn) {
    if (db_conn == nullptr)
        return QRV_EINVAL;
    int added = 0;
    char esc[128];
    for (T_ost f : read_families) {
        std::string sql = "SELECT id, description FROM " + std::string(G_dbtbl[DT_OSVER]) +
                          " WHERE os_type = " + std::to_string((int)f);
        if (mysql_real_query(db_conn, sql.c_str(), sql.size()) != 0) {
            quvlib_debug_area(0, QDA_FWUPD | QDA_DBQ, QDL_ERR,
                              "Unable to get %s versions from DB. MySQL error follows.",
                              os_types[f].string);
            mysql_err(nullptr, db_conn, sql.c_str(), nullptr);
            return QRV_EFAIL;
        }
        MYSQL_RES* res = mysql_store_result(db_conn);
        if (res == nullptr) {
            quvlib_debug_area(0, QDA_FWUPD | QDA_DBQ, QDL_ERR,
                              "Unable to get %s versions from DB (get results). MySQL error "
                              "follows.",
                              os_types[f].string);
            mysql_err(nullptr, db_conn, sql.c_str(), nullptr);
            return QRV_EFAIL;
        }
        MYSQL_ROW row;
        while ((row = mysql_fetch_row(res)) != nullptr) {
            if (row[0] == nullptr || row[1] == nullptr)
                continue;
            T_ver_mmp v;
            char* parsed =
                osver_text_ok(row[1]) ? parse_fwver(row[1], &v, f == OST_RUTOS) : nullptr;
            if (parsed == nullptr) {
                quvlib_debug_area(0, QDA_FWUPD, QDL_WARN,
                                  "Version \"%s\" from DB is not a valid version!",
                                  log_text(esc, sizeof esc, row[1]));
                continue;
            }
            quvlib_free(parsed, nullptr);
            pthread_mutex_lock(&device_osver_lock);
            if (find_osver(f, row[1], nullptr, nullptr) == nullptr) {
                if (add_osver(f, row[1], v, atoi(row[0])) != nullptr)
                    added++;
                else
                    quvlib_debug_area(0, QDA_FWUPD, QDL_WARN,
                                      "Unable to add version \"%s\" from DB!",
                                      log_text(esc, sizeof esc, row[1]));
            }
            pthread_mutex_unlock(&device_osver_lock);
        }
        mysql_free_result(res);
    }
    return added;
}
