/* multipart_fuzz.cpp -- the multipart split over any body behind a fixed,
 * valid header: fields only of the known names and files, each content a
 * NUL-terminated copy of bytes that lie inside the body. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body((const char*)data, size);
    std::string text = "POST /d/d HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
                       "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n\r\n" + body;
    T_request req;
    T_reqread rr;
    request_init(&req, &rr);
    if (request_take(&req, &rr, text.data(), text.size()) != UPE_REQCOMP)
        abort();
    request_split_multipart(&req, &rr);
    for (int i = 0; i < req.elems; i++) {
        const T_request_field* f = &req.fields[i];
        if ((unsigned)f->type >= RF_INDEX || (unsigned)f->file > RD_INDEX)
            abort();
        if (f->file != RD_INDEX && !file_fields[f->type])
            abort();
        if (f->content && (f->content[f->content_size] != '\0' || f->content_size > size ||
                           !memmem(data, size, f->content, f->content_size)))
            abort();
    }
    request_free(&req);
    return 0;
}
