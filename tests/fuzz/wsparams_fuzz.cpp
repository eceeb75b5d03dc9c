/* wsparams_fuzz.cpp -- the webservice parameter grammar over any text, with
 * the decoding handle: every item of a known kind and of its kind's type,
 * texts no longer than the input, all of it released. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wsparams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CURL* curl = curl_easy_init();
    std::string text((const char*)data, size);
    T_req_param* p = nullptr;
    int n = parse_request_parameters(text.c_str(), &p, size % 2 ? curl : nullptr);
    if (n < 0 || (n == 0) != (p == nullptr))
        abort();
    for (int i = 0; i < n; i++) {
        if ((unsigned)p[i].parameter >= RP_INDEX ||
            p[i].value.type != parameter_value_type[p[i].parameter])
            abort();
        if (p[i].value.type == TVT_STR && (!p[i].value.str || strlen(p[i].value.str) > size))
            abort();
        if (get_ws_parameter(p, (int16_t)(i + 1), p[i].parameter) > &p[i])
            abort();
    }
    free_request_parameters(p, n);
    return 0;
}
