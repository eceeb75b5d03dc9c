/* ws_fwnew.cpp -- "fwnew": registers a firmware file the user interface
 * uploaded into FWUPLOADDIR under one known version of the firmware store.
 * The file is moved in under a dot name, which the store's listing passes
 * over, and renamed into place only once the move is complete. */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "log.h"
#include "osver.h"
#include "progrun.h"
#include "simpletables.h"
#include "ws_actions.h"
#include "ws_text.h"

#define FW_NAME_MAX 255
/* A move across file systems copies the whole image. */
#define FW_MOVE_LIMIT 600
#define MV_PATH "/usr/bin/mv"

static const char* const FWMSG = "FW version register webservice";

/* One refusal, logged and left as the answer. */
static void fw_refuse(T_wsreq* ws, int code, const char* msg, const char* extra) {
    char esc[512];
    quvlib_debug_area(0, QDA_USERACT, QDL_WARN, "FWUPLOAD webservice: code:%d, msg:%s extramsg:%s",
                      code, msg, log_text(esc, sizeof esc, extra ? extra : ""));
    ws_oper_result(ws, code, msg, extra);
}

/* The version entry of the database id, searched family by family. */
static T_ost_entry* fw_find_version(int dbid) {
    for (int f = OST_GENLINUX; f <= OST_ZTVEKAOS; f++)
        if (T_ost_entry* e = find_osver((T_ost)f, nullptr, &dbid, nullptr))
            return e;
    return nullptr;
}

/* Moves upload into dir as name: under ".name" first, then renamed. 0, or
 * -1 when the move failed (nothing left under the dot name). */
static int fw_move(const char* upload, const char* dir, const char* name) {
    char tmp[FW_PATH_MAX + 1], dest[FW_PATH_MAX + 1];
    if (snprintf(tmp, sizeof tmp, "%s/.%s", dir, name) >= (int)sizeof tmp ||
        snprintf(dest, sizeof dest, "%s/%s", dir, name) >= (int)sizeof dest)
        return -1;
    const char* argv[] = {MV_PATH, "-T", upload, tmp, nullptr};
    if (quvlib_run(argv, FW_MOVE_LIMIT) == 0 && rename(tmp, dest) == 0)
        return 0;
    unlink(tmp);
    return -1;
}

/* Makes the target directory of the version, through the cache when there
 * is one. 0 when the target exists; otherwise the refusal is the answer. */
static int fw_make_target(T_wsreq* ws, const char* target, const char* famdir,
                          const char* version) {
    struct stat st;
    if (stat(target, &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    const char* cache = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_TAVIKW_CACHE);
    bool cache_failed = false;
    char cdir[FW_PATH_MAX + 1];
    if (*cache && stat(cache, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (snprintf(cdir, sizeof cdir, "%s/%s/%s", cache, famdir, version) >= (int)sizeof cdir ||
            (mkdir(cdir, 0775) != 0 && errno != EEXIST)) {
            cache_failed = true;
        } else {
            if (symlink(cdir, target) == 0)
                return 0;
            fw_refuse(ws, QRV_EFAIL,
                      "FW verison register webservice: Failed to create link to shared FW "
                      "location.",
                      nullptr);
            return -1;
        }
    }
    if (mkdir(target, 0775) == 0)
        return 0;
    if (cache_failed) {
        char e[128];
        quvlib_debug_area(0, QDA_USERACT, QDL_WARN, "%s: %s%s", FWMSG,
                          "Unable to create firmware directory under Tavikw cache directory:",
                          log_text(e, sizeof e, cdir));
        fw_refuse(ws, QRV_EFAIL,
                  "FW version register webservice: Firmware directory creation failed both on "
                  "shared place and locally:",
                  target);
    } else {
        fw_refuse(ws, QRV_EFAIL,
                  "FW version register webservice: Firmware directory not present on server and "
                  "directory creation failed.",
                  target);
    }
    return -1;
}

/* From the upload path on: the target, the move, the answer. */
static void fw_register(T_wsreq* ws, const char* upload, const char* name, const T_ost_entry* e) {
    const char* famdir = fw_directories[e->ostype];
    char target[FW_PATH_MAX + 1];
    if (fw_store_path(target, famdir, e->string) != 0) {
        fw_refuse(ws, QRV_EPARSE,
                  "FW version register webservice: FW version text cannot name a firmware "
                  "directory:",
                  e->string);
        return;
    }
    if (fw_make_target(ws, target, famdir, e->string) != 0)
        return;
    if (fw_move(upload, target, name) != 0) {
        char cmd[2 * FW_PATH_MAX + 32];
        snprintf(cmd, sizeof cmd, MV_PATH " %s %s/", upload, target);
        fw_refuse(ws, QRV_EPARSE,
                  "FW version register webservice: File copy error during registration:", cmd);
        return;
    }
    ws_oper_result(ws, 0, "Firmware file was uploaded.", nullptr);
}

/* Steps before the upload is touched: the items, the version and the file
 * name cut to its firmware file name in base. The version entry, or NULL
 * after a refusal. */
static T_ost_entry* fw_check(T_wsreq* ws, const T_req_param* p, int n, char* base) {
    if (n != 2 || p[0].parameter != RP_NUMVAL || p[1].parameter != RP_STRVAL) {
        fw_refuse(ws, QRV_EPARSE,
                  "FW version register webservice wrong parameters: First parameter must be nval "
                  "specifying firmware version DB id and second text specifying file name.",
                  nullptr);
        return nullptr;
    }
    T_ost_entry* e = fw_find_version(p[0].value.num);
    if (!e) {
        fw_refuse(ws, QRV_EPARSE,
                  "FW version register webservice: Specified FW version was not found. The "
                  "version must exist prior to uploading any FW files.",
                  nullptr);
        return nullptr;
    }
    const char* name = ws_param_text(&p[1]);
    size_t len = name ? strlen(name) : 0;
    if (len == 0 || len > FW_NAME_MAX || strchr(name, '/')) {
        fw_refuse(ws, QRV_EPARSE,
                  "FW version register webservice: FW file name is missing or invalid.", nullptr);
        return nullptr;
    }
    if (len < 4 || strcmp(name + len - 4, ".bin") != 0) {
        fw_refuse(ws, QRV_EPARSE,
                  "FW version register webservice: FW filename does not contain \".bin\": ", name);
        return nullptr;
    }
    if (e->ostype != OST_CONELOS && e->ostype != OST_RUTOS && e->ostype != OST_ZTVEKAOS) {
        fw_refuse(ws, QRV_EPARSE,
                  "FW version register webservice: this OS type firmware is not supported for "
                  "FW management.",
                  nullptr);
        return nullptr;
    }
    memcpy(base, name, len - 4);
    base[len - 4] = '\0';
    if (const char* why = fwnew_cut_base(base, name, e)) {
        if (*why)
            fw_refuse(ws, QRV_EPARSE, why, base);
        else
            fw_refuse(ws, QRV_EPARSE,
                      "FW version register webservice: FW version from file does not match FW "
                      "version it is being uploaded to. Please upload the file into proper FW "
                      "version.",
                      nullptr);
        return nullptr;
    }
    if (add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, base, 0, 0, 0) < 0) {
        fw_refuse(ws, QRV_EPARSE,
                  "FW version register webservice: Provided FW file name does not exist in the "
                  "system (you may add firmare only for known router models):",
                  base);
        return nullptr;
    }
    return e;
}

int ws_fwver_new(T_wsreq* ws) {
    T_req_param* p = nullptr;
    int n = parse_request_parameters(ws->params, &p, ws->curl_handle);
    char base[FW_NAME_MAX + 1];
    if (const T_ost_entry* e = fw_check(ws, p, n, base)) {
        const char* name = ws_param_text(&p[1]);
        char upload[FW_PATH_MAX + 1];
        struct stat st;
        snprintf(upload, sizeof upload, "%s/%s",
                 get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_FWUPLOADDIR), name);
        if (lstat(upload, &st) != 0)
            fw_refuse(ws, QRV_EPARSE,
                      "FW version register webservice: File not found on server filesystem (not "
                      "uploaded):",
                      upload);
        else
            fw_register(ws, upload, name, e);
        /* A refused or failed upload does not stay behind. */
        if (lstat(upload, &st) == 0 && unlink(upload) != 0) {
            char esc[512];
            quvlib_debug_area(0, QDA_USERACT, QDL_ERR,
                              "Uploaded FW file %s cannot be unlinked from filesystem.",
                              log_text(esc, sizeof esc, upload));
        }
    }
    free_request_parameters(p, n);
    return 0;
}
