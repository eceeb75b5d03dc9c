/* value_show.h -- a typed value as "TYPE:payload", so that table rows of the
 * value tests compare in one expectation. */
#pragma once

#include <cstdio>
#include <string>

#include "tw_common.h"

inline std::string show(const T_var_value& v) {
    char b[64];
    switch (v.type) {
    case TVT_NONE:
        return "NONE";
    case TVT_NUM:
        return "NUM:" + std::to_string(v.num);
    case TVT_LONG:
        return "LONG:" + std::to_string(v.lnum);
    case TVT_ULONG:
        return "ULONG:" + std::to_string(v.bnum);
    case TVT_SBOOL:
        return "SBOOL:" + std::to_string(v.num);
    case TVT_FLO:
        snprintf(b, sizeof b, "FLO:%.17g", v.real);
        return b;
    case TVT_STR:
        return v.str ? std::string("STR:") + v.str : "STR:(null)";
    }
    return "?";
}
