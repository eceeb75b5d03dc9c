/* wscurl.h -- a webservice called with Debian's curl as the user interface
 * calls it, its answer taken apart, and JSON answers compared as documents.
 * Header only. */
#pragma once

#include <json.h>

#include <cstdlib>
#include <string>
#include <vector>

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

/* The text is one JSON document in well-formed UTF-8 (json-c alone lets
 * any byte through in a string). */
inline bool json_valid_utf8(const std::string& text) {
    json_tokener* tok = json_tokener_new();
    json_tokener_set_flags(tok, JSON_TOKENER_VALIDATE_UTF8);
    json_object* j = json_tokener_parse_ex(tok, text.c_str(), (int)text.size());
    bool ok = j && json_tokener_get_error(tok) == json_tokener_success &&
              text.find_first_not_of(" \t\r\n", json_tokener_get_parse_end(tok)) ==
                  std::string::npos;
    json_object_put(j);
    json_tokener_free(tok);
    return ok;
}

/* The whole answer: status, head, body and the operation result read from
 * the body. */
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
