/* statvals.cpp -- what the status handlers share: their clock, vector
 * items, value texts cut to their columns, and change-log records. */
#include <cstdint>
#include <cstring>

#include "statvals.h"
#include "utf8.h"
#include "valhelp.h"

// Gives the status handlers one clock, one way to grow the item vector and one way to write
// change-log records. The typed append functions all go through stat_append, and both logging
// functions build a value and pass it to dcl_record, which drops what is not tracked. Texts bound
// for a name column are first made by stat_copy_for and then handed to stat_append_str.
std::atomic<time_t> ingest_fixed_now{0};

time_t ingest_now() {
    // Loaded once, so the test and the result use the same value even if another thread changes
    // it.
    time_t t = ingest_fixed_now.load(std::memory_order_relaxed);
    return t ? t : time(nullptr);
}

// The array may move when it grows, so an item pointer from an earlier call must not be used after
// the next append.
T_linked_data* stat_append(T_linked_data** data, int* data_elems, T_key_uids key) {
    *data = (T_linked_data*)quvlib_realloc(*data, (size_t)*data_elems * sizeof **data,
                                           (size_t)(*data_elems + 1) * sizeof **data, nullptr, 0);
    T_linked_data* item = &(*data)[(*data_elems)++];
    item->key = key;
    return item;
}

void stat_append_str(T_linked_data** data, int* data_elems, T_key_uids key, char* text) {
    T_linked_data* it = stat_append(data, data_elems, key);
    it->value.type = TVT_STR;
    it->value.str = text;
}

void stat_append_num(T_linked_data** data, int* data_elems, T_key_uids key, int num) {
    T_linked_data* it = stat_append(data, data_elems, key);
    it->value.type = TVT_NUM;
    it->value.num = num;
}

void stat_append_flo(T_linked_data** data, int* data_elems, T_key_uids key, double real) {
    T_linked_data* it = stat_append(data, data_elems, key);
    it->value.type = TVT_FLO;
    it->value.real = real;
}

char* stat_copy_for(T_key_uids key, const char* text, size_t n) {
    char* part = quvlib_alloc(n + 1, nullptr);
    memcpy(part, text, n);
    /* Names go to their tables without the value store: stray bytes become
     * U+FFFD here, and the cut counts characters below the key's length,
     * as the store and the column do. */
    size_t bad, len = G_keydata[key].len;
    utf8_chars(part, &bad);
    // U+FFFD takes three bytes in UTF-8 where the stray byte took one, hence two more for each: 3
    // bytes with 1 bad need 5, plus the terminator.
    char* copy = quvlib_alloc(n + 2 * bad + 1, nullptr);
    // A key length of 0 means no limit on characters.
    utf8_clean(part, copy, len ? len - 1 : SIZE_MAX, n + 2 * bad);
    quvlib_free(part, nullptr);
    return copy;
}

const char* stat_value_text(const char* line) {
    const char* colon = strchr(line, ':');
    if (!colon || colon[1] == '\0')
        return nullptr;
    // The character after the colon is skipped unchecked, but it is known not to be the
    // terminator, so the result stays inside the line; "a:b" gives an empty text.
    return colon + 2;
}

static void dcl_record(int dcl_token, T_devid devid, T_key_uids key, T_stat_various sv,
                       T_stat_target star, int changed, T_var_value* value,
                       T_dcl_context context = DCL_CONTEXT_DEVICE) {
    T_dcl_atom atom{};
    if (dcl_param_atomize(&atom, key, sv, star, DCL_NATURE_REPORTED, context) == DCL_ATOM_NONE)
        return;
    dcl_logone(dcl_token, DCL_SOURCE_DEVICE, (uint16_t)changed, atom, *value, &devid, nullptr,
               nullptr);
}

void stat_dcl_num(int dcl_token, T_devid devid, T_key_uids key, T_stat_various sv,
                  T_stat_target star, int changed, long value, T_valtype type) {
    if (dcl_token < 0)
        return;
    T_var_value v{};
    // The number is handed over both as int and as long, since callers ask for TVT_NUM as well as
    // TVT_LONG.
    int i = (int)value;
    if (construct_var_value(&v, type, &i, &value, nullptr, nullptr, nullptr, 0, 0) == 0)
        dcl_record(dcl_token, devid, key, sv, star, changed, &v);
}

void stat_dcl_text(int dcl_token, T_devid devid, T_key_uids key, int changed, const char* text,
                   T_dcl_context context) {
    if (dcl_token < 0)
        return;
    T_var_value v{};
    /* Borrowed: the record takes a copy of its own. */
    if (construct_var_value(&v, TVT_STR, nullptr, nullptr, nullptr, (char*)text, nullptr, 0, 0) ==
        0)
        dcl_record(dcl_token, devid, key, SV_INVALID, STAR_NONE, changed, &v, context);
}
