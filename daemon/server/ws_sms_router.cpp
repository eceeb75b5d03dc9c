/* ws_sms_router.cpp -- the SMS router's login read from the user
 * interface's tables, and its credential decoded into a file of its own. */
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "dberr.h"
#include "log.h"
#include "mem.h"
#include "newfile.h"
#include "qrv.h"
#include "taviklenc.h"
#include "ws_actions.h"
#include "ws_sms.h"

// Turns a selected router device and interface into login data, and one of its credentials into a
// file another program can read. sms_router_read runs a single query and fills a T_sms_router
// whose texts point into the stored MySQL result, so r->res must outlive their use. A credential
// from it goes to sms_cred_file, which decodes it into a new file and hands back the name.
// sms_cred_leftovers_remove recognises such files by the same prefix and deletes them.
#define SYSLABEL_SMS_TEXT "3"

// The names are filled in by position, so a change here needs the same change in the argument list
// of sms_router_read. The conditions on d and n in WHERE also drop rows for which the LEFT JOIN
// found no device.
static const char* const SMS_QUERY =
    "SELECT a.%s, a.%s, a.%s, a.%s, a.%s, a.%s, a.%s, a.%s, a.%s, a.%s, a.%s, n.%s, n.%s FROM %s "
    "s LEFT JOIN %s d ON s.%s = d.%s INNER JOIN %s a ON d.%s = a.%s INNER JOIN %s n ON d.%s = "
    "n.%s WHERE s.%s = %s AND d.%s = %d AND n.%s IS True AND n.%s = %d AND (n.%s IS NOT NULL OR "
    "n.%s IS NOT NULL)";

// Column positions in the SELECT list of SMS_QUERY, in the same order. SC_COLS comes out as 13 and
// is compared with the field count of the result before a row is indexed.
enum {
    SC_USER,
    SC_PWD,
    SC_KEY,
    SC_PVER,
    SC_PSALT,
    SC_PPEP,
    SC_PCHIL,
    SC_KVER,
    SC_KSALT,
    SC_KPEP,
    SC_KCHIL,
    SC_IP4,
    SC_IP6,
    SC_COLS
};

/* A decimal from 0 to INT_MAX, or -1 for NULL or anything else. */
static int sms_param(const char* s) {
    if (!s || !*s)
        return -1;
    char* end;
    // strtol reports overflow only through errno and does not clear it on success, so an old value
    // would reject a good number.
    errno = 0;
    long v = strtol(s, &end, 10);
    // The whole text must be a number that fits int: "12" gives 12, while "12a", "-3" and
    // "3000000000" give -1.
    return *end || errno || v < 0 || v > INT_MAX ? -1 : (int)v;
}

/* A credential present for use: not NULL and not empty. */
static bool sms_cred_given(const T_sms_cred* c) {
    return c->data && c->len > 0;
}

// Relies on sms_param giving -1 for a missing or malformed number. Zero is accepted for salt,
// pepper and chilli but not for version.
static bool sms_cred_specs_ok(const T_sms_cred* c) {
    return c->version > 0 && c->salt >= 0 && c->pepper >= 0 && c->chilli >= 0;
}

// Returns the code it was given, so a caller can set the description and leave in one statement. A
// text longer than 4095 characters is cut.
static int sms_fail(char* desc, int code, const char* msg) {
    snprintf(desc, SMS_DESC_SIZE, "%s", msg);
    return code;
}

// Clears r first, so r->res is null after every failure. Other pointers in r may then refer to a
// freed result, so use r only when 0 comes back.
int sms_router_read(MYSQL* db, int dev, int netdev, T_sms_router* r, char* desc) {
    *r = {};
    if (!db) {
        quvlib_debug_area(0, QDA_USERACT | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Invalid DB connection when SMS router query!");
        return sms_fail(desc, QRV_EDBQ, "DB connection error.");
    }
    char sql[2048];
    snprintf(sql, sizeof sql, SMS_QUERY, "username", "ssh_pwd", "ssh_key", "pwd_version",
             "pwd_salt", "pwd_pepper", "pwd_chilli", "key_version", "key_salt", "key_pepper",
             "key_chilli", "ipaddr", "ip6addr", "system_labels_map", "devices", "id_device",
             "id_device", "auth_profiles", "auth_profile", "id", "device_netdevs", "id_device",
             "id_device", "id_system_label", SYSLABEL_SMS_TEXT, "id_device", dev, "is_linkable",
             "id", netdev, "ipaddr", "ip6addr");
    quvlib_debug_area(0, QDA_USERACT, QDL_DEBUG, "SMS DB query: \"%s\"", sql);
    MYSQL_RES* res = nullptr;
    // mysql_store_result brings the whole result to the client, which is why the row texts stay
    // valid until mysql_free_result.
    if (mysql_query(db, sql) != 0 || !(res = mysql_store_result(db))) {
        char* err = nullptr;
        mysql_err(nullptr, db, sql, &err);
        quvlib_debug_area(0, QDA_USERACT | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Query for SMS system router failed. %s", err ? err : "");
        quvlib_free(err, nullptr);
        return sms_fail(desc, QRV_EDBQ, "DB query for SMS system router failed.");
    }
    my_ulonglong rows = mysql_num_rows(res);
    // A row is fetched only when exactly one matched; both no row and several rows end in the
    // refusal below, with different texts.
    MYSQL_ROW row = rows == 1 ? mysql_fetch_row(res) : nullptr;
    unsigned long* len = row ? mysql_fetch_lengths(res) : nullptr;
    if (!row || !len || mysql_num_fields(res) != SC_COLS) {
        mysql_free_result(res);
        return sms_fail(desc, QRV_EINVDATA,
                        rows == 0 ? "The selected device is either not a system router or does "
                                    "not have linkable network interface with address to connect "
                                    "to. Assign sms system label and link one interface with IP "
                                    "address."
                                  : "There are multiple linkable network interface with IP "
                                    "addresses for selected device. Select only one network "
                                    "interface as linkable.");
    }
    r->res = res;
    r->login = row[SC_USER];
    // The length comes from the result rather than from strlen; a NULL column has a null pointer
    // and length 0, which sms_cred_given treats as absent.
    r->pwd = {row[SC_PWD],
              (int)len[SC_PWD],
              sms_param(row[SC_PVER]),
              sms_param(row[SC_PSALT]),
              sms_param(row[SC_PPEP]),
              sms_param(row[SC_PCHIL])};
    r->key = {row[SC_KEY],
              (int)len[SC_KEY],
              sms_param(row[SC_KVER]),
              sms_param(row[SC_KSALT]),
              sms_param(row[SC_KPEP]),
              sms_param(row[SC_KCHIL])};
    r->addr[0] = row[SC_IP4];
    r->addr[1] = row[SC_IP6];
    // One credential is enough, but each one given must have usable parameters: a good password
    // next to a key whose version is NULL is still refused.
    const char* why = nullptr;
    if (!r->login || !*r->login)
        why = "The assigned authentication profile is missing username to connect to device.";
    else if (!sms_cred_given(&r->pwd) && !sms_cred_given(&r->key))
        why = "The assigned authentication profile is missing both SSH password and SSH key (or "
              "both empty). Provide at least one of these.";
    else if ((sms_cred_given(&r->pwd) && !sms_cred_specs_ok(&r->pwd)) ||
             (sms_cred_given(&r->key) && !sms_cred_specs_ok(&r->key)))
        why = "The assigned authentication profile password specs is missing some critical data.";
    if (why) {
        mysql_free_result(res);
        r->res = nullptr;
        return sms_fail(desc, QRV_EINVDATA, why);
    }
    return 0;
}

static const char CRED_PREFIX[] = "device_cred_";

/* A name mkstemp made from the pattern: the prefix and six letters or digits. */
static bool cred_file_name(const char* name) {
    const size_t pl = sizeof CRED_PREFIX - 1;
    // The prefix has 12 characters, so only names of exactly 18 get as far as the character check.
    if (strncmp(name, CRED_PREFIX, pl) != 0 || strlen(name) != pl + 6)
        return false;
    for (const char* c = name + pl; *c; c++)
        if (!isalnum((unsigned char)*c))
            return false;
    return true;
}

// Looks at name and file type only and cannot tell an abandoned file from one a running request
// still uses, so it must not run beside such requests.
void sms_cred_leftovers_remove() {
    const char* dir = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SYSDEVSDIR);
    DIR* d = dir && *dir ? opendir(dir) : nullptr;
    if (!d)
        return;
    int removed = 0;
    while (struct dirent* e = readdir(d)) {
        struct stat st;
        // Working relative to the open directory keeps the check and the removal in the directory
        // being read. With AT_SYMLINK_NOFOLLOW a symbolic link is seen as a link and fails
        // S_ISREG.
        if (cred_file_name(e->d_name) &&
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            unlinkat(dirfd(d), e->d_name, 0) == 0)
            removed++;
    }
    closedir(d);
    if (removed)
        quvlib_debug_area(0, QDA_USERACT, QDL_NOTE | QDL_NOTHROTTLE,
                          "Removed %d SMS credential files stopped requests left behind.", removed);
}

// The file is created before the decoding, so every later failure has to pass the common exit that
// unlinks it and empties path. On success the caller owns the file and must remove it.
int sms_cred_file(const T_sms_cred* cred, bool is_key, char* path, char* desc) {
    const char* dir = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SYSDEVSDIR);
    char esc[512];
    int fd = -1;
    if (snprintf(path, SMS_DESC_SIZE, "%s/%sXXXXXX", dir, CRED_PREFIX) < SMS_DESC_SIZE)
        fd = mkstemp(path); /* owner-only, a new name */
    if (fd < 0) {
        // The pattern is built again for the log because mkstemp may have changed the buffer
        // before it failed.
        snprintf(path, SMS_DESC_SIZE, "%s/%sXXXXXX", dir, CRED_PREFIX);
        quvlib_debug_area(0, QDA_LOWLEV, QDL_ERR,
                          "Unable to write creds file (%s). Report to server admin.",
                          log_text(esc, sizeof esc, path));
        path[0] = '\0';
        return sms_fail(desc, QRV_EFAIL, "Unable to write creds file. Report to server admin.");
    }
    /* A zeroed buffer one byte longer than the text ends it. */
    char* clear = quvlib_alloc((size_t)cred->len + 1, nullptr);
    T_taviklenc_packed out = {clear, cred->len, 0, 0, 0, 0};
    T_taviklenc_packed* got =
        taviklenc_decode(TAVIKLENC_MODE_RELAXED, cred->data, cred->len,
                         get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SCDKEY), &out, cred->salt,
                         cred->pepper, cred->chilli, cred->version);
    const char* failed = nullptr;
    // The decoded text must have exactly the stored length. A shorter result, or one with a zero
    // byte inside, stops strlen early and counts as a failed decoding.
    if (!got || strlen(clear) != (size_t)cred->len) {
        failed = is_key ? "Decoding of ssh key failed." : "Decoding of ssh password failed.";
        quvlib_debug_area(0, QDA_LOWLEV, QDL_ERR, "%s", failed);
    } else if (quvlib_write_all(fd, clear, (size_t)cred->len) != 0) {
        failed = "Unable to write creds file. Report to server admin.";
    }
    // The plain credential is wiped on success and failure alike before the memory is released;
    // explicit_bzero is not optimised away as a plain memset could be.
    explicit_bzero(clear, (size_t)cred->len + 1);
    quvlib_free(clear, nullptr);
    // Some write errors show up only at close, so a failure here also discards the file, but it
    // does not replace an earlier reason.
    if (close(fd) != 0 && !failed)
        failed = "Unable to write creds file. Report to server admin.";
    if (failed) {
        unlink(path);
        path[0] = '\0';
        return sms_fail(desc, QRV_EFAIL, failed);
    }
    return 0;
}
