/* datafile_fuzz.cpp -- a pushed data file through the reader and the
 * matcher; the first byte picks the device family. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "convtable.h"
#include "devices.h"

// Feeds arbitrary text to linestore_parse, checks the line array and the parsed store it hands
// back, and passes both to match_device_data for device slot 1. setup() runs before the first
// parse, because the section marks and names have to be configured before datafile_names_init()
// and before text is split by them. The first input byte chooses the family and the rest is the
// text. Lines and store are released only after matching.
static int setup() {
    g_config_legacy_read = 1;
    const char* const settings[] = {
        "T_SECT_START=<<<",        "T_SECT_END=>>>",           "T_LC_SEPARATOR=|",
        "T_SSECT_START=<<-",       "T_SSECT_END=->>",          "T_SECT_VARS=VARS",
        "T_SECT_CONF=CONF",        "T_SECT_STAT=STAT",         "T_SECT_LONGSTAT=LONGSTAT",
        "T_SECT_CMDS=CMDS",        "T_SECT_CUST=CUSTOM",       "T_DS_C_UPTIME=UPTIME",
        "T_DS_F_RCONF=RESOLVCONF", "T_DS_C_HOSTNAME=HOSTNAME", "T_DS_S_SYS=SYS",
        "T_DS_S_NET=NET",          "T_DS_S_LAN=LAN",           "T_DS_S_MWAN=MWAN",
        "T_DS_S_WIFI=WIFI",        "T_DS_S_VARI=VARIOUS",      "T_DS_S_MOBI=MOBILE",
        "T_DS_S_MODU=MODULE",      "T_DS_S_PORT=PORTS",        "T_DS_S_UMOD=USERMOD",
        "T_DS_F_PPPIP=PPPIP",
    };
    for (const char* s : settings)
        if (process_cfg_keyval_string(QOF_LVL_DEFS, s) < 0)
            abort();
    datafile_names_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int once = setup();
    (void)once;
    if (size < 1)
        return 0;
    // Yields one of six single bits: a first byte of 8 gives 8 % 6 = 2, so the family is 1 << 2 =
    // 4.
    const T_devtype family = (T_devtype)(1 << (data[0] % 6));
    std::string text((const char*)data + 1, size - 1); /* followed by a zero byte */
    char** lines = nullptr;
    int nlines = 0, stored = 0, content = 0;
    T_parsed_line* store = nullptr;
    if (linestore_parse(text.data(), text.size(), &lines, &nlines, &store, &stored, &content) != 0)
        abort();
    // The array carries a null end mark behind its last line, and the counts nest: content <=
    // stored <= nlines.
    if (lines[nlines] != nullptr || stored > nlines || content > stored)
        abort();
    for (int i = 0; i < stored; i++) {
        const T_parsed_line& l = store[i];
        // Line positions count from 1 and rise strictly, so no source line is stored twice.
        if (l.lptr_po < 1 || l.lptr_po > nlines || (i > 0 && l.lptr_po <= store[i - 1].lptr_po))
            abort();
        if ((l.type == TDC_SECTION || l.type == TDC_SUBSECTION) && (!l.key || l.value.num < 1))
            abort();
    }
    /* The handlers check the slot's own family against their row. */
    a_devices[1].devtype = family;
    if (content > 0)
        match_device_data((const char**)lines, store, stored, 1, family, 0);
    linestore_free(store, stored);
    quvlib_free(lines, nullptr);
    return 0;
}
