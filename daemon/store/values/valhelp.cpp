/* valhelp.cpp -- typed values from and to plain C values. */
#include <cstring>

#include "valhelp.h"

static char valhelp_caller[] = "construct_var_value";
static const T_memcaller_source valhelp_source = {valhelp_caller, nullptr};

int construct_var_value(T_var_value* result, T_valtype type, int* ival, long* lval, double* dval,
                        char* text, uint64_t* ulval, int flags, int copy) {
    if (result == nullptr)
        return QRV_EINVAL;
    result->type = type;
    result->flags = (uint16_t)flags;
    switch (type) {
    case TVT_NUM:
        if (ival == nullptr)
            return QRV_EFAIL;
        result->num = *ival;
        return 0;
    case TVT_LONG:
        if (lval == nullptr)
            return QRV_EFAIL;
        result->lnum = *lval;
        return 0;
    case TVT_FLO:
        if (dval == nullptr)
            return QRV_EFAIL;
        result->real = *dval;
        return 0;
    case TVT_ULONG:
        if (ulval == nullptr)
            return QRV_EFAIL;
        result->bnum = *ulval;
        return 0;
    case TVT_STR:
        if (text != nullptr && copy) {
            /* The duplicate belongs to the record, whatever the caller flagged. */
            result->str = quvlib_strdup(text, &valhelp_source);
            result->flags &= (uint16_t) ~(VFLAG_STATIC | VFLAG_CONST);
        } else {
            result->str = text;
        }
        return 0;
    case TVT_SBOOL:
        result->num = text ? (int)strlen(text) : 0;
        return 0;
    default:
        return QRV_EFAIL;
    }
}

/* value converted into num's preset type by the library's saturating
 * conversions (a real out of range gives the nearest limit, NaN 0); 1, or 0
 * for missing arguments and (failure 1) for a value that is no number. */
static int number_of(const T_var_value* value, uint16_t* failure, T_var_value* num) {
    if (value == nullptr || failure == nullptr)
        return 0;
    switch (value->type) {
    case TVT_NUM:
    case TVT_LONG:
    case TVT_ULONG:
    case TVT_FLO:
        *failure = 0;
        convert_var_value(num, value, 0, 0, 0, 0);
        return 1;
    default:
        *failure = 1;
        return 0;
    }
}

int64_t get_number(const T_var_value* value, uint16_t* failure) {
    T_var_value num{};
    num.type = TVT_LONG;
    return number_of(value, failure, &num) ? num.lnum : -1;
}

double get_real(const T_var_value* value, uint16_t* failure) {
    T_var_value num{};
    num.type = TVT_FLO;
    return number_of(value, failure, &num) ? num.real : -1.0;
}

char* get_text(const T_var_value* value, uint16_t* failure) {
    if (value == nullptr || failure == nullptr)
        return nullptr;
    *failure = 0;
    if (value->type == TVT_STR)
        return value->str;
    *failure = 1;
    return nullptr;
}
