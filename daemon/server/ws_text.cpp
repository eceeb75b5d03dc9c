/* ws_text.cpp -- outside texts of the action webservices taken apart: the
 * firmware file name the user interface gives, and the output lines of the
 * agent push made JSON string bodies. */
#include <cstdio>
#include <cstring>

#include "ids.h"
#include "utf8.h"
#include "ws_text.h"

/* Cuts base (the name without ".bin") to the firmware file name of the
 * family; NULL, or the refusal message with base as its extra text. */
const char* fwnew_cut_base(char* base, const char* name, const T_ost_entry* e) {
    T_ver_mmp v;
    char* start = nullptr;
    switch (e->ostype) {
    case OST_CONELOS:
        if (create_ver_mmp(base, &v, 0, nullptr, 1) == 0 ||
            create_ver_mmp(name, &v, 0, nullptr, 1) == 0)
            return "FW version register webservice: FW filename for Advantech router contains "
                   "version number but it should not:";
        return nullptr;
    case OST_RUTOS:
        if (char* w = strstr(base, "_WEBUI"))
            *w = '\0';
        if (create_ver_mmp(base, &v, 1, &start, 1) != 0 || !start)
            return "FW version register webservice: FW filename for Teltonika router must "
                   "contain FW version at the end - keep the filename as downloaded from "
                   "Teltonika site:";
        if (vmmpcmp(v, e->version) != 0)
            return "";
        if (start > base && start[-1] == '_')
            start--;
        *start = '\0';
        return nullptr;
    case OST_ZTVEKAOS:
        if (create_ver_mmp(base, &v, 1, &start, 1) == 0 && start && start > base) {
            if (start[-1] == '-')
                start--;
            *start = '\0';
        }
        return nullptr;
    default:
        return nullptr;
    }
}

/* One output line as a JSON string body: quotes, backslashes and control
 * bytes escaped, bytes that are not UTF-8 replaced by U+FFFD, cut to
 * PUSH_LINE_MAX characters without splitting an escape or a character. */
size_t push_json_escape(const char* in, size_t n, char* out) {
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)in[i];
        char e[8];
        int el;
        if (c >= 0x80) {
            /* The line is not terminated: its sequence is looked at alone. */
            unsigned char seq[5] = {0, 0, 0, 0, 0};
            memcpy(seq, in + i, n - i < 4 ? n - i : 4);
            size_t sl = utf8_seq(seq);
            if (sl) {
                memcpy(e, in + i, sl);
                el = (int)sl;
                i += sl - 1;
            } else {
                memcpy(e, UTF8_REPLACEMENT, 3);
                el = 3;
            }
        } else if (c == '"' || c == '\\')
            el = snprintf(e, sizeof e, "\\%c", c);
        else if (c == '\n')
            el = snprintf(e, sizeof e, "\\n");
        else if (c == '\r')
            el = snprintf(e, sizeof e, "\\r");
        else if (c == '\t')
            el = snprintf(e, sizeof e, "\\t");
        else if (c < 0x20 || c == 0x7f)
            el = snprintf(e, sizeof e, "\\u%04x", c);
        else
            e[0] = (char)c, el = 1;
        if (o + (size_t)el > PUSH_LINE_MAX)
            break;
        memcpy(out + o, e, (size_t)el);
        o += (size_t)el;
    }
    out[o] = '\0';
    return o;
}
