/* wscurl.h -- a webservice called with Debian's curl as the user interface
 * calls it, and JSON answers compared as documents. Header only. */
#pragma once

#include <json.h>

#include <cstdlib>
#include <string>

#include "testutil.h"

struct WsReply {
    int status = 0; /* 0 when curl failed */
    std::string body;
};

/* GET /g/<path> on 127.0.0.1:port; no URL globbing, so brackets go as they are. */
inline WsReply ws_get(int port, const std::string& path) {
    RunResult r = run_program({"/usr/bin/curl", "-sg", "-o", "-", "-w", "\n%{http_code}",
                               "http://127.0.0.1:" + std::to_string(port) + "/g/" + path});
    WsReply out;
    size_t nl = r.out.rfind('\n');
    if (r.status != 0 || nl == std::string::npos)
        return out;
    out.status = std::atoi(r.out.c_str() + nl + 1);
    out.body = r.out.substr(0, nl);
    return out;
}

/* Both texts parse to equal JSON values. */
inline bool same_json(const std::string& got, const std::string& want) {
    json_object* a = json_tokener_parse(got.c_str());
    json_object* b = json_tokener_parse(want.c_str());
    bool eq = a && b && json_object_equal(a, b);
    json_object_put(a);
    json_object_put(b);
    return eq;
}
