/* reqframe_fuzz.cpp -- request reading fed in chunks the input chooses: the
 * first byte seeds the chunk sizes, the rest is the request. Whatever
 * arrives, the buffer stays NUL-terminated and bounded, a completed request
 * has exactly its announced length (or its end marker), and the multipart
 * split of a complete one keeps every field inside the buffer. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    unsigned seed = data[0];
    data++, size--;
    T_request req;
    T_reqread rr;
    request_init(&req, &rr);
    T_urlparse_exitpoint e = UPE_INDEX;
    size_t o = 0;
    while (o < size && e == UPE_INDEX) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 700;
        if (n > size - o)
            n = size - o;
        e = request_take(&req, &rr, (const char*)data + o, n);
        o += n;
        if (req.raw_content[req.raw_content_size] != '\0' || req.raw_content_size > o)
            abort();
    }
    if (req.raw_content_size > REQUEST_MAX_CONTENT + 65536 + REQUEST_CHUNK)
        abort();
    if (e == UPE_REQCOMP && rr.content_length >= 0 &&
        req.raw_content_size != (size_t)(rr.header_length + rr.content_length))
        abort();
    if ((e == UPE_REQCOMP || (e == UPE_INDEX && request_endmarker_seen(&req, &rr))) &&
        rr.separator_len && rr.header_length >= 0) {
        request_split_multipart(&req, &rr);
        for (int i = 0; i < req.elems; i++) {
            const T_request_field* f = &req.fields[i];
            if (f->content && (f->content_size > req.raw_content_size || f->content[f->content_size]))
                abort();
        }
    }
    request_free(&req);
    return 0;
}
