/* log_text.cpp -- texts from outside made fit for a log line: a device or a
 * file name must not be able to forge lines or terminal sequences. */
#include <cstdio>

#include "log.h"

const char* log_text(char* buf, size_t size, const char* text) {
    if (!buf || size == 0)
        return "";
    if (!text) {
        snprintf(buf, size, "(null)");
        return buf;
    }
    size_t o = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p < 0x20 || *p == 0x7f) {
            if (o + 4 >= size)
                break;
            snprintf(buf + o, 5, "\\x%02x", *p);
            o += 4;
        } else {
            if (o + 1 >= size)
                break;
            buf[o++] = (char)*p;
        }
    }
    buf[o] = '\0';
    return buf;
}
