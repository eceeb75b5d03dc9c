/* cpbody_fuzz.cpp -- a configuration-profile body as the user interface
 * posts it, read into key/value pairs against a few known keys; every value
 * taken fits its column (UTF-8, at most 65535 bytes). */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "utf8.h"
#include "ws_profiles.h"

static int setup() {
    g_config_legacy_read = 1;
    for (const char* s : {"T_SECT_START=<<<", "T_SSECT_START=<<-"})
        if (process_cfg_keyval_string(QOF_LVL_DEFS, s) < 0)
            abort();
    for (const char* k : {"NET_LAN_IP", "NET_LAN_MASK", "SYS_TZ"})
        if (confkey_getcreate(k, 0, 0, nullptr, 0, 0) < 0)
            abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int once = setup();
    (void)once;
    if (size < 1)
        return 0;
    std::string body((const char*)data + 1, size - 1); /* followed by a zero byte */
    T_map_intstr values;
    char err[256] = "";
    int rc = cpupd_body_values(body.c_str(), data[0] & 1, &values, err, sizeof err);
    if (rc != 0 && (rc != QRV_EINVDATA || err[0] == '\0' || strlen(err) >= sizeof err))
        abort();
    if (rc == 0 && err[0] != '\0')
        abort();
    for (const auto& [k, v] : values)
        if (k < 0 || k > 2 || strchr(v.c_str(), '\r') || strstr(v.c_str(), "<<<") ||
            strstr(v.c_str(), "<<-") || v.size() > 65535 || !utf8_valid(v.c_str()))
            abort();
    return 0;
}
