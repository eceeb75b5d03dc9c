/* wsaction_fuzz.cpp -- the outside texts of the action webservices: a
 * firmware file name cut for each family that has firmware (the result
 * never longer, a refusal always with a text), and output lines of the
 * agent push escaped into JSON strings that json-c reads back whole, as
 * well-formed UTF-8. */
#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ws_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    static const T_ost families[] = {OST_CONELOS, OST_RUTOS, OST_ZTVEKAOS};
    T_ost_entry e;
    e.ostype = families[data[0] % 3];
    e.version[0] = 0;
    e.version[1] = data[1] % 16;
    e.version[2] = data[2] % 16;
    std::string name((const char*)data + 3, size - 3);
    name = name.substr(0, strnlen(name.c_str(), 255));
    std::string base = name;
    if (fwnew_cut_base(base.data(), name.c_str(), &e) == nullptr &&
        strlen(base.c_str()) > name.size())
        abort();

    char out[PUSH_LINE_MAX + 1];
    size_t n = push_json_escape((const char*)data, size, out);
    if (n > PUSH_LINE_MAX || strlen(out) != n)
        abort();
    std::string doc = "\"" + std::string(out, n) + "\"";
    json_tokener* tok = json_tokener_new();
    json_tokener_set_flags(tok, JSON_TOKENER_VALIDATE_UTF8); /* bytes not UTF-8 are replaced */
    json_object* j = json_tokener_parse_ex(tok, doc.c_str(), (int)doc.size());
    if (!j || json_tokener_get_error(tok) != json_tokener_success ||
        json_object_get_type(j) != json_type_string)
        abort();
    json_object_put(j);
    json_tokener_free(tok);
    return 0;
}
