/* influx_reply_fuzz.cpp -- reply heads from InfluxDB: never a read beyond the
 * bytes given, and a parsed head always lies within them. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcl_influx_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    /* An exact-size copy, so that any overread is caught. */
    std::vector<char> buf(data, data + size);
    T_influx_reply r;
    int rv = influx_reply_parse(buf.data(), buf.size(), &r);
    if (rv == 1) {
        if (r.head_len > size || r.head_len > INFLUX_REPLY_HEAD_MAX || r.status < 100 ||
            r.status > 999 || r.body_len < -1)
            abort();
        if (r.body_len < 0 && !r.close)
            abort(); /* an untracked body never leaves the connection reusable */
    }
    return 0;
}
