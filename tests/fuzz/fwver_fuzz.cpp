/* fwver_fuzz.cpp -- reported firmware version texts: the version part in both
 * directions, and the store's refusal of what could leave it. */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "osver.h"

static int setup() {
    g_config_legacy_read = 1;
    process_cfg_keyval_string(QOF_LVL_DEFS, "SRVDIR_FW=/nonexistent/fw");
    process_cfg_keyval_string(QOF_LVL_DEFS, "FWDOWN_COMPLETE=download.done");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int once = setup();
    (void)once;
    std::string text((const char*)data, size); /* cut at the first NUL, as a C text */
    for (int backwards = 0; backwards < 2; backwards++) {
        T_ver_mmp v;
        char* r = parse_fwver(text.c_str(), &v, backwards);
        if (r) {
            /* Numbers joined by single dots, nothing else. */
            for (const char* p = r; *p; p++)
                if (*p == '.' ? !isdigit((unsigned char)p[1]) || p == r
                              : !isdigit((unsigned char)*p))
                    abort();
            if (strlen(r) > strlen(text.c_str()))
                abort();
            check_fw_avail("conelos", r, backwards);
        }
        quvlib_free(r, nullptr);
    }
    char* raw = parse_fwver(text.c_str(), nullptr, 0);
    quvlib_free(raw, nullptr);
    return 0;
}
