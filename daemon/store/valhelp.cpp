/* valhelp.cpp -- typed values from and to plain C values. */
#include <cstring>

#include "valhelp.h"

// Packs plain C values into a typed record and reads them back as a number, a real or a text. The
// type selects which member of the record is filled, and the getters pick the member by that same
// type. Numeric types convert into each other on reading, but texts and numbers do not. The
// getters report a type mismatch through failure, not through their result.
static char valhelp_caller[] = "construct_var_value";
static const T_memcaller_source valhelp_source = {valhelp_caller, nullptr};

int construct_var_value(T_var_value* result, T_valtype type, int* ival, long* lval, double* dval,
                        char* text, uint64_t* ulval, int flags, int copy) {
    if (result == nullptr)
        return QRV_EINVAL;
    // Type and flags are written before the value is checked, so after QRV_EFAIL the record is
    // only partly filled.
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
            // Without copy the record merely borrows the caller's text, which must outlive it;
            // NULL is stored as it is.
            result->str = text;
        }
        return 0;
    case TVT_SBOOL:
        // Only the length is kept: "abc" gives 3, NULL and "" give 0.
        result->num = text ? (int)strlen(text) : 0;
        return 0;
    default:
        return QRV_EFAIL;
    }
}

int64_t get_number(const T_var_value* value, uint16_t* failure) {
    if (value == nullptr || failure == nullptr)
        return -1;
    *failure = 0;
    switch (value->type) {
    case TVT_NUM:
        return value->num;
    case TVT_LONG:
        return value->lnum;
    case TVT_ULONG:
        // Values above INT64_MAX turn negative, so the largest one reads as -1 with failure 0.
        return (int64_t)value->bnum;
    case TVT_FLO:
        // The fraction is dropped towards zero: 2.9 gives 2, -2.9 gives -2.
        return (int64_t)value->real;
    default:
        *failure = 1;
        return -1;
    }
}

double get_real(const T_var_value* value, uint16_t* failure) {
    if (value == nullptr || failure == nullptr)
        return -1.0;
    *failure = 0;
    switch (value->type) {
    case TVT_NUM:
        return value->num;
    case TVT_LONG:
        return (double)value->lnum;
    case TVT_ULONG:
        return (double)value->bnum;
    case TVT_FLO:
        return value->real;
    default:
        *failure = 1;
        return -1.0;
    }
}

char* get_text(const T_var_value* value, uint16_t* failure) {
    if (value == nullptr || failure == nullptr)
        return nullptr;
    *failure = 0;
    // Hands out the record's own pointer, not a duplicate; it may be NULL with failure 0.
    if (value->type == TVT_STR)
        return value->str;
    *failure = 1;
    return nullptr;
}
