/* standins.cpp -- what the front end calls beyond itself, as the tests need
 * it: an agent handler that echoes the fields it was given, and the
 * daemon's version. */
#include <cstring>
#include <string>

#include "agent.h"

const T_ver_mmp quvex_version = {2, 0, 2, 0};

/* Echoes "<type>/<file>/<size>\n<content>\n" per field as a binary body;
 * a requested_file of "big:N" is answered with N bytes instead. */
ssize_t process_request(void* stack_anchor, T_request* req, int fd, int dcl_token) {
    (void)dcl_token;
    if (!req || req->type >= REQ_SHORT_INDEX)
        return -1;
    const T_request_field* big = request_get_field(req, RF_FILEID, RD_INDEX);
    std::string out;
    if (big && big->content && strncmp(big->content, "big:", 4) == 0) {
        long n = atol(big->content + 4);
        for (long i = 0; i < n; i++)
            out += (char)('a' + i % 26);
    } else {
        out = "type:" + std::to_string(req->type) + "\n";
        for (int i = 0; i < req->elems; i++) {
            const T_request_field* f = &req->fields[i];
            out += std::to_string(f->type) + "/" + std::to_string(f->file) + "/" +
                   std::to_string(f->content_size) + (f->content ? "\n" : "-\n");
            if (f->content)
                out.append(f->content, f->content_size);
            out += "\n";
        }
    }
    return write_http_response(stack_anchor, 0, fd, HTTP_OK, AERR_INDEX, 0, 1, nullptr, 0,
                               out.data(), out.size(), 1) < 0 ? -1 : 0;
}
