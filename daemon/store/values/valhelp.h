/* valhelp.h -- filling a typed value from the pointer of its type, and reading
 * one back as a number, a real or a text. */
#pragma once

#include <cstdint>

#include "taviklib.h"

/* Sets result's type and flags, then the value from the argument of that
 * type (TVT_SBOOL: the text's length, so a non-empty text is true). A text is
 * taken as it is with copy 0, duplicated and owned by result otherwise.
 * 0; QRV_EINVAL without result; QRV_EFAIL when the type's pointer is missing
 * or the type is unknown (type and flags are set all the same). */
int construct_var_value(T_var_value* result, T_valtype type, int* ival, long* lval, double* dval,
                        char* text, uint64_t* ulval, int flags, int copy);

/* With a NULL value or failure pointer: -1 (-1.0, NULL), *failure untouched.
 * Otherwise *failure is 0, or 1 for a type that does not convert. */
int64_t get_number(const T_var_value* value, uint16_t* failure); /* FLO truncated */
double get_real(const T_var_value* value, uint16_t* failure);
char* get_text(const T_var_value* value, uint16_t* failure); /* TVT_STR only, not copied */
