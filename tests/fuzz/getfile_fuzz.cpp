/* getfile_fuzz.cpp -- any requested file name (and security token) through
 * the file download's name resolution, for a registered device of the family
 * the first byte picks that holds a tunnel slot, with a custom script and a
 * package in memory: an answer is either the bytes of one of those, or 404 or
 * 410 with the header only, and nothing stays locked. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent_answer.h"
#include "config.h"
#include "custscripts.h"
#include "fwdown.h"
#include "registry.h"
#include "simpletables.h"
#include "tunnels.h"

const T_ver_mmp quvex_version = {2, 0, 2, 0};

static const T_devid DEV = 5;
static const char TOKEN[] = "0123456789abcdef0123456789abcdef";
static const char OTP[] = "q7w8e9r0t1y2u3i4";
static const char SCRIPT[] = "echo fuzz\n";
static char package[] = "package bytes";

static int setup() {
    g_config_legacy_read = 1;
    for (const char* s : {"SERVID=fuzz-server", "BINDIR=/nonexistent-fuzz-bindir"})
        if (process_cfg_keyval_string(QOF_LVL_DEFS, s) < 0)
            abort();
    init_device_locks();
    device_flags(DEV).store(POS_USED);
    memcpy(d_devices[DEV].dev_token, TOKEN, sizeof TOKEN);
    cs_updcreate(12, SCRIPT, 3, 0);
    tunnel_type(2).store(TUNNEL_WEB);
    tunnel_device(2).store(DEV);
    tunnels[2].otp_ag = quvlib_strdup(OTP, nullptr);
    served_files[2].content = package;
    served_files[2].content_size = strlen(package);
    return 0;
}

static T_request_field field(T_req_fields type, std::string& text) {
    return {type, RD_INDEX, text.size(), text.data()};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int once = setup();
    (void)once;
    if (size < 1)
        return 0;
    a_devices[DEV].devtype = (T_devtype)(1 << (data[0] % 6));
    std::string in((const char*)data + 1, size - 1);
    /* name, then after the first newline the security token */
    size_t nl = in.find('\n');
    std::string name = in.substr(0, nl), sec = nl == std::string::npos ? OTP : in.substr(nl + 1);
    std::string servid = "fuzz-server", id, token = TOKEN;
    char ids[5];
    didstr_fast(ids, DEV);
    id = ids;
    T_request_field fields[] = {field(RF_SERVID, servid), field(RF_DEVID, id),
                                field(RF_DEVTOKEN, token), field(RF_FILEID, name),
                                field(RF_SECTOKEN, sec)};
    T_request req{};
    req.type = REQ_GETFILE;
    req.elems = 5;
    req.fields = fields;
    T_agent_answer ans{};
    ans.response_http = HTTP_OK;
    ans.response_aerr = AERR_INDEX;
    agent_getfile(&req, &ans);

    if (ans.response_header_only) {
        if (ans.response_http != HTTP_FILE_NOT_FOUND && ans.response_http != HTTP_NOT_AVAILABLE)
            abort();
    } else if (ans.response_binary) {
        std::string body(ans.response_content ? ans.response_content : "",
                         ans.response_content_size);
        if (body != SCRIPT && body != package)
            abort();
    } else if (!name.empty() || ans.response_aerr != AERR_INVDA) {
        abort(); /* only an empty name is refused before the resolution */
    }
    if (ans.dealloc_served_content)
        quvlib_free(ans.served_content, nullptr);
    /* Nothing the branch took is left held. */
    if (pthread_mutex_trylock(&map_custscripts_lock) != 0 ||
        lock_deviceupd(DEV, LCK_NOLOCKER, 1) != 0)
        abort();
    pthread_mutex_unlock(&map_custscripts_lock);
    unlock_deviceupd(DEV);
    simpletable_lock(DT_CUSTOM_SCRIPTS); /* hangs when left held */
    simpletable_unlock(DT_CUSTOM_SCRIPTS);
    return 0;
}
