/* wscurl.h -- a webservice called as the user interface calls it: curl on
 * the daemon's loopback port, the status and body taken apart, and the
 * operation result read from the body. */
#pragma once

#include <json-c/json.h>

#include <string>
#include <vector>

#include "testutil.h"

struct WsAnswer {
    int status = 0;
    std::string head, body;
    int code = 9999; /* operation_result.Code; 9999 when there is none */
    std::string desc;
};

/* GET (or with curl options such as -F, a POST) of /g/<path>. */
inline WsAnswer ws_call(int port, const std::string& path,
                        const std::vector<std::string>& opts = {}) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "--max-time", "60"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/g/" + path);
    RunResult r = run_program(argv);
    WsAnswer a;
    size_t end = r.out.find("\r\n\r\n");
    a.head = r.out.substr(0, end);
    a.body = end == std::string::npos ? "" : r.out.substr(end + 4);
    if (a.head.rfind("HTTP/1.1 ", 0) == 0)
        a.status = std::stoi(a.head.substr(9, 3));
    if (json_object* j = json_tokener_parse(a.body.c_str())) {
        json_object *res, *code, *desc;
        if (json_object_object_get_ex(j, "operation_result", &res)) {
            if (json_object_object_get_ex(res, "Code", &code))
                a.code = json_object_get_int(code);
            if (json_object_object_get_ex(res, "Description", &desc))
                a.desc = json_object_get_string(desc);
        }
        json_object_put(j);
    }
    return a;
}
