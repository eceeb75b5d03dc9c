/* agent_getfile.cpp -- the file download: a registered agent fetches a custom
 * script it was told to install, the private key of the tunnel slot that
 * serves it, or its family's agent upgrade package. Every name is matched
 * exactly; nothing the agent sends becomes part of a path. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "agent_answer.h"
#include "custscripts.h"
#include "fwdown.h"
#include "registry.h"
#include "simpletables.h"
#include "tunmgr.h"
#include "tunnels.h"

static char getfile_caller[] = "getfile";
static const T_memcaller_source getfile_source = {getfile_caller, nullptr};

#define CUSTSCRIPT_PREFIX "custom_script_"
#define TUNKEY_PREFIX "tunnkeys/"
/* A private key is a few kilobytes; anything far larger is no key of ours. */
#define TUNKEY_MAX (64 * 1024)

enum T_getfile_found : int {
    GF_NOTFOUND = 0, /* the name resolves to nothing: 404 */
    GF_ABSENT = 1,   /* a known file without content: 410 */
    GF_SERVED = 2,   /* content set */
};

/* What a name resolved to; content is owned when dealloc is set. */
struct T_getfile {
    T_getfile_found found;
    char* content;
    size_t size;
    int dealloc;
};

/* The leading decimal digits of s, no sign or blank; 0 for none and for a
 * number beyond int. *end (when given) follows the digits. */
static int leading_number(const char* s, const char** end) {
    long n = 0;
    while (*s >= '0' && *s <= '9') {
        n = n * 10 + (*s++ - '0');
        if (n > INT_MAX) {
            n = 0;
            while (*s >= '0' && *s <= '9')
                s++;
            break;
        }
    }
    if (end)
        *end = s;
    return (int)n;
}

/* A custom script: "custom_script_<id>.<version>". The text is copied under
 * both locks and served from the copy, so that no writer of the script
 * table waits for a slow agent to take the answer. */
static void resolve_custscript(const char* name, T_devid dev, const char* ids, T_getfile* out) {
    const char* rest = name + strlen(CUSTSCRIPT_PREFIX);
    const int id = leading_number(rest, nullptr);
    const char* dot = strchr(rest, '.');
    const int version = dot ? leading_number(dot + 1, nullptr) : 0;
    if (id == 0) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE,
                          "Custom script request is missing script_id. [%d:%s]", (int)dev, ids);
        return;
    }
    if (version == 0) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE,
                          "Custom script %d request is missing version. [%d:%s]", id, (int)dev,
                          ids);
        return;
    }
    simpletable_lock(DT_CUSTOM_SCRIPTS);
    pthread_mutex_lock(&map_custscripts_lock);
    auto it = map_custscripts.find(id);
    if (it == map_custscripts.end()) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_WARN,
                          "Request for non-existent script_id %d [%d:%s]", id, (int)dev, ids);
    } else if (it->second.version != version) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_WARN,
                          "Request for script_id %d invalid version %d [%d:%s]", id, version,
                          (int)dev, ids);
    } else if (!it->second.content) {
        out->found = GF_ABSENT;
    } else {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_INFO,
                          "Serving custom script %d version %d to device. [%d:%s]", id, version,
                          (int)dev, ids);
        out->size = strlen(it->second.content);
        out->content = quvlib_alloc(out->size + 1, &getfile_source);
        memcpy(out->content, it->second.content, out->size);
        out->dealloc = 1;
        out->found = GF_SERVED;
    }
    pthread_mutex_unlock(&map_custscripts_lock);
    simpletable_unlock(DT_CUSTOM_SCRIPTS);
}

/* Reads the key file whole into out; 0, or -1 (logged) when it cannot. */
static int read_keyfile(const char* path, int slot, T_getfile* out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            quvlib_debug_area(0, QDA_TUNN, QDL_INFO, "Tunnel key file %s was not found.", path);
        else
            quvlib_debug_area(0, QDA_TUNN, QDL_WARN, "Tunnel key file %s cannot be open.", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > TUNKEY_MAX) {
        quvlib_debug_area(0, QDA_TUNN, QDL_WARN,
                          "Tunnel key file %s is no regular file of at most %d bytes.", path,
                          TUNKEY_MAX);
        close(fd);
        return -1;
    }
    size_t size = (size_t)st.st_size, got = 0;
    char* buf = quvlib_alloc(size + 1, &getfile_source);
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (got != size || size == 0) {
        quvlib_debug_area(0, QDA_TUNN, QDL_WARN, "Read error for tunnel %d private key file.",
                          slot);
        quvlib_free(buf, &getfile_source);
        return -1;
    }
    out->content = buf;
    out->size = size;
    out->dealloc = 1;
    out->found = GF_SERVED;
    return 0;
}

/* Hands the failed fetch of a slot serving dev to the tunnel manager as the
 * device's error; the caller holds no lock. */
static void tunnel_fetch_failed(int slot, T_devid dev) {
    if (tunnel_post(slot, TUNCMD_WEB_DEVERR, dev, 1) != 0)
        quvlib_debug_area(0, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to send request to tunnelar on device setup failure.");
}

/* Steps 4 to 7 of a key fetch, under the device's update lock, for a slot
 * that serves the device: 0 served, 1 failed (the slot's device error is
 * due), -1 the device or the slot changed while the lock was awaited. */
static int fetch_key_locked(const T_request* req, const T_request_field* ftok, const char* name,
                            size_t name_len, T_devid dev, int slot, T_tunnel_type want,
                            T_getfile* out) {
    /* A deletion or a new owner of the slot may have come meanwhile; the
     * slot's texts are only ours to read while it serves this device. */
    if (!agent_slot_live(dev) || !agent_token_matches(dev, ftok) ||
        tunnel_device(slot).load() != dev)
        return -1;
    if (tunnel_type(slot).load() != want)
        return 1;
    const char* otp_ag = tunnels[slot].otp_ag;
    const T_request_field* fsec = request_get_field(req, RF_SECTOKEN, RD_INDEX);
    if (!otp_ag || !*otp_ag || !fsec)
        return 1;
    if (!agent_secret_matches(otp_ag, strlen(otp_ag), fsec)) {
        quvlib_debug_area(0, QDA_TUNN, QDL_NOTE,
                          "Incorrect security token when device %d requests the SSH tunnel %d "
                          "private key.",
                          (int)dev, slot);
        return 1;
    }
    char ossh[TUN_PATH_SIZE], dropb[TUN_PATH_SIZE];
    char *po = ossh, *pd = dropb;
    if (get_tun_fpath(slot, &po, &pd, sizeof ossh, sizeof dropb) != 0)
        return 1;
    const T_devtype type = a_devices[dev].devtype;
    const char* path = type == DEVT_OWRT || type == DEVT_TELTO ? dropb : ossh;
    /* The last two components: "tunnkeys/<file>". */
    const char* last = strrchr(path, '/');
    const char* two = last;
    while (two && two > path && two[-1] != '/')
        two--;
    if (!last || two == path || strlen(two) != name_len || memcmp(two, name, name_len) != 0) {
        quvlib_debug_area(0, QDA_TUNN, QDL_INFO,
                          "Wrong file requested by device %d when downloading private key for "
                          "tunnel %d.",
                          (int)dev, slot);
        return 1;
    }
    return read_keyfile(path, slot, out) == 0 ? 0 : 1;
}

/* A tunnel key: "tunnkeys/webtunn_<n>" or "tunnkeys/sshtunn_<n>". */
static void resolve_tunkey(const T_request* req, const T_request_field* ftok,
                           const T_request_field* fname, T_devid dev, T_getfile* out) {
    const char* rest = fname->content + strlen(TUNKEY_PREFIX);
    T_tunnel_type want = TUNNEL_NONE;
    if (strncmp(rest, "webtunn", 7) == 0)
        want = TUNNEL_WEB;
    else if (strncmp(rest, "sshtunn", 7) == 0)
        want = TUNNEL_SSH;
    if (want == TUNNEL_NONE) {
        quvlib_debug_area(0, QDA_TUNN, QDL_INFO,
                          "Invalid tunnel type (%d) in private key request from device %d.",
                          (int)want, (int)dev);
        return;
    }
    rest += 7;
    const int number = *rest ? leading_number(rest + 1, nullptr) : 0;
    if (number < 1 || number > TUNNEL_SLOTS_USED) {
        quvlib_debug_area(0, QDA_TUNN, QDL_INFO,
                          "Tunnel ID out of range in private key request from device %d.",
                          (int)dev);
        return;
    }
    const int slot = number - 1;
    const T_devid owner = tunnel_device(slot).load();
    if (owner != dev) {
        quvlib_debug_area(0, QDA_TUNN, QDL_NOTE,
                          "Device %d attempts to get SSH private key for tunnel %d it is not "
                          "assigned for (device %d is assigned).",
                          (int)dev, slot, (int)owner);
        return;
    }
    lock_deviceupd(dev, LCK_NOLOCKER, 0);
    int rv = fetch_key_locked(req, ftok, fname->content, fname->content_size, dev, slot, want, out);
    unlock_deviceupd(dev);
    if (rv == 1)
        tunnel_fetch_failed(slot, dev);
}

/* An upgrade package of the device's family; loaded before the listeners
 * start and never changed, so served without a lock or a copy. */
static void resolve_package(const T_request_field* fname, T_devid dev, T_getfile* out) {
    const T_devtype type = a_devices[dev].devtype;
    for (const T_served_file& f : served_files) {
        if (!(f.devtype & type) || strlen(f.fname) != fname->content_size ||
            memcmp(f.fname, fname->content, fname->content_size) != 0)
            continue;
        if (!f.content) {
            out->found = GF_ABSENT;
            return;
        }
        out->content = f.content;
        out->size = f.content_size;
        out->found = GF_SERVED;
        return;
    }
}

void agent_getfile(T_request* req, T_agent_answer* ans) {
    if (int sv = agent_servid_check(req, QDA_DEVDATA, "getfile"))
        return agent_answer_refuse(ans, AERR_NESER, sv == SERVID_MISSING ? 3600 : 1800);
    const T_request_field* fid = request_get_field(req, RF_DEVID, RD_INDEX);
    if (!fid) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_NOTE,
                          "Dropping getfile request - Device ID is missing");
        return agent_answer_refuse(ans, AERR_INVID, 600);
    }
    const T_request_field* ftok = request_get_field(req, RF_DEVTOKEN, RD_INDEX);
    if (!ftok) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_NOTE,
                          "Dropping getfile request - Device token is missing");
        return agent_answer_refuse(ans, AERR_COMME, 3600);
    }
    int valid = 0;
    int num = fid->content ? didstr_tonum(fid->content, &valid) : 0;
    if (!valid || fid->content_size != 4) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_NOTE,
                          "The provided DevID (%hu, content is %s) is invalid (getfile request).",
                          (unsigned short)num,
                          fid->content && *fid->content ? "defined" : "NOT defined");
        return agent_answer_refuse(ans, AERR_INVID, 3600);
    }
    const T_devid dev = (T_devid)num;
    if (!agent_slot_live(dev)) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE, "Provided devid does not exist on server.");
        return agent_answer_refuse(ans, AERR_INVID, 240);
    }
    if (!agent_token_matches(dev, ftok)) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE, "Device token does not match.");
        return agent_answer_refuse(ans, AERR_INVDA, 1200);
    }
    ans->devid = dev;
    const T_request_field* fname = request_get_field(req, RF_FILEID, RD_INDEX);
    if (!fname || !fname->content || fname->content_size == 0) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE, "File request with no file, discarding.");
        return agent_answer_refuse(ans, AERR_INVDA, 0);
    }

    T_devid_str ids;
    didstr_fast(ids, dev);
    const char* name = fname->content;
    T_getfile got{};
    if (strncmp(name, CUSTSCRIPT_PREFIX, strlen(CUSTSCRIPT_PREFIX)) == 0)
        resolve_custscript(name, dev, ids, &got);
    else if (strncmp(name, TUNKEY_PREFIX, strlen(TUNKEY_PREFIX)) == 0)
        resolve_tunkey(req, ftok, fname, dev, &got);
    else
        resolve_package(fname, dev, &got);

    char esc[128];
    log_text(esc, sizeof esc, name);
    if (got.found == GF_NOTFOUND) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_WARN,
                          "Agent requested file (%s) was not found. [%d:%s]", esc, (int)dev, ids);
        ans->response_http = HTTP_FILE_NOT_FOUND;
        ans->response_header_only = 1;
        return;
    }
    if (got.found == GF_ABSENT) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_WARN,
                          "Agent requested file (%s) is correct but not present. [%d:%s]", esc,
                          (int)dev, ids);
        ans->response_http = HTTP_NOT_AVAILABLE;
        ans->response_header_only = 1;
        return;
    }
    quvlib_debug_area(dev, QDA_DEVDATA, QDL_DEBUG, "Agent request for file: %s. [%d:%s]", esc,
                      (int)dev, ids);
    ans->served_content = got.content;
    ans->dealloc_served_content = got.dealloc;
    ans->response_binary = 1;
    /* An empty file is an empty body. */
    ans->response_content = got.size ? got.content : nullptr;
    ans->response_content_size = got.size;
}
