/* linked_data.cpp -- lookups on linked-data vectors, their column names, the
 * debug dump, and database rows turned into vectors. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linked_data.h"

/* Value-type names by T_valtype, for the dump. */
static const char* const txt_types[] = {
    "TVT_NONE",  /* 0 */
    "TVT_NUM",   /* 1 */
    "TVT_LONG",  /* 2 */
    "TVT_STR",   /* 3 */
    "TVT_SBOOL", /* 4 */
    "TVT_FLO",   /* 5 */
    "TVT_ULONG", /* 6 */
};
// Bounds the name lookup in dump_item: with seven names, types 0 to 6 have one and other numbers
// show as "?".
#define TXT_TYPES_COUNT ((int)(sizeof(txt_types) / sizeof(txt_types[0])))

static char dbattr_caller[] = "get_keyd_dbattr";
static const T_memcaller_source dbattr_source = {dbattr_caller, nullptr};
/* Characters of a text value a dump line shows. */
#define LDV_DUMP_TEXT_MAX 256

/* The key-table row of any item key; out-of-range keys read as KEY_NONE. */
static const T_keystruct* keyrow(T_key_uids key) {
    // The upper bound is inclusive because G_keydata has a sentinel row at KEY_MAX_MULTI.
    return &G_keydata[(key >= KEY_NONE && key <= KEY_MAX_MULTI) ? key : KEY_NONE];
}

// A linear search in which the first of several items with the same key wins. Index 0 is a valid
// hit, so callers recognise failure by a negative result and both error codes must stay negative.
int ld_lockeyidx(const T_linked_data* data, int elems, T_key_uids key) {
    if (data == nullptr || elems <= 0)
        return QRV_EEMPTY;
    for (int i = 0; i < elems; i++) {
        if (data[i].key == key)
            return i;
    }
    return QRV_ENOMATCH;
}

// Logs under the name ld_getkeyval because its callers are the overloads of that function and
// their helper number_of.
static int unhandled_type(const T_var_value* v) {
    quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "Unhandled data type in %s: %d.", "ld_getkeyval",
                      (int)v->type);
    return QRV_EFAIL;
}

// Copies the record but not a text it points to: out->str stays the vector's and must not be freed
// or used after ld_free.
int ld_getkeyval(const T_linked_data* data, int elems, T_key_uids key, T_var_value* out) {
    if (out == nullptr)
        return QRV_EINVAL;
    int i = ld_lockeyidx(data, elems, key);
    if (i < 0)
        return i;
    *out = data[i].value;
    return 0;
}

/* The item's number converted into num's preset type by the library's
 * saturating conversions, so no real is ever cast out of range; a truth value
 * gives the number it holds. */
static int number_of(const T_linked_data* data, int elems, T_key_uids key, T_var_value* num) {
    T_var_value v;
    int rc = ld_getkeyval(data, elems, key, &v);
    if (rc < 0)
        return rc;
    switch (v.type) {
    // A truth value keeps its 0 or 1 in num, so changing the type is enough to make it an ordinary
    // number.
    case TVT_SBOOL:
        v.type = TVT_NUM;
        break;
    case TVT_NUM:
    case TVT_LONG:
    case TVT_ULONG:
    case TVT_FLO:
        break;
    // Text is refused rather than parsed, so even "12" gives QRV_EDATATYPE.
    case TVT_STR:
        return QRV_EDATATYPE;
    default:
        return unhandled_type(&v);
    }
    convert_var_value(num, &v, 0, 0, 0, 0);
    return 0;
}

int ld_getkeyval(const T_linked_data* data, int elems, T_key_uids key, int* out) {
    if (out == nullptr)
        return QRV_EINVAL;
    T_var_value num{};
    // The preset type is the conversion's target. The result is stored only on success, so a
    // default the caller put in *out survives a missing key or a text value.
    num.type = TVT_NUM;
    int rc = number_of(data, elems, key, &num);
    if (rc == 0)
        *out = num.num;
    return rc;
}

int ld_getkeyval(const T_linked_data* data, int elems, T_key_uids key, double* out) {
    if (out == nullptr)
        return QRV_EINVAL;
    T_var_value num{};
    // Same pattern as the int overload, with TVT_FLO as the target, and *out is again kept on
    // failure.
    num.type = TVT_FLO;
    int rc = number_of(data, elems, key, &num);
    if (rc == 0)
        *out = num.real;
    return rc;
}

int ld_getkeyval(const T_memcaller_source* source, const T_linked_data* data, int elems,
                 T_key_uids key, char** out) {
    if (out == nullptr)
        return QRV_EINVAL;
    // The old text is released before the lookup, so *out must be NULL or an allocated text on
    // entry, and must not be the vector's own string. After any later error it is NULL.
    quvlib_free(*out, source);
    *out = nullptr;
    int i = ld_lockeyidx(data, elems, key);
    if (i < 0)
        return i;
    const T_var_value* v = &data[i].value;
    switch (v->type) {
    case TVT_STR:
        *out = quvlib_strdup(v->str, source);
        return 0;
    // A truth value becomes a text whose emptiness carries the answer: 1 gives "nonempty", 0 gives
    // "".
    case TVT_SBOOL:
        *out = quvlib_strdup(v->num ? "nonempty" : "", source);
        return 0;
    // Numbers are not formatted as text; the caller gets a type error and a NULL *out.
    case TVT_NUM:
    case TVT_LONG:
    case TVT_ULONG:
    case TVT_FLO:
        return QRV_EDATATYPE;
    default:
        return unhandled_type(v);
    }
}

// An alternative name wins over the key table. The result is borrowed from the item or a constant
// table and must not be freed. A desired item shows its plain key name, so KEY_HOSTNAME reads the
// same with or without select_desire.
const char* get_keyd_name(T_linked_data ld, T_upd_source upsrc) {
    if (ld.altname != nullptr)
        return ld.altname;
    const T_keystruct* k = keyrow(ld.key);
    if (k->name != nullptr)
        return k->name;
    return ld.select_desire ? G_deskeys[get_key_desire(ld.key, upsrc)].desired_dbattr : "";
}

// Picks the column from the item's alternative name, the desired-variant table or the key table,
// then prints it into buff or into a new buffer. *dealloc is 1 only for the new buffer, which the
// caller must free.
char* get_keyd_dbattr(T_linked_data ld, int* dealloc, T_upd_source upsrc, char* buff, int bufsize,
                      int* res_size) {
    // Without dealloc the caller could not learn who owns the result, so nothing is produced.
    if (dealloc == nullptr)
        return nullptr;
    *dealloc = 0;
    const T_keystruct* k = keyrow(ld.key);
    const char* column;
    int wrap;
    if (ld.altname != nullptr) {
        column = ld.altname;
        // An alternative name has no key-table flags to rely on, so the item's own value flags ask
        // for the conversion, and only for a 64-bit integer type read for US_USER.
        wrap = (ld.value.flags & VFLAG_UNIXTIME) &&
               (ld.value.type == TVT_LONG || ld.value.type == TVT_ULONG) && upsrc == US_USER;
    } else if (!ld.select_desire) {
        column = k->dbattr;
        // KEY_REGTIME is the key with this flag: its column becomes UNIX_TIMESTAMP(registered).
        wrap = (k->datab_flags & BF_UNIXTIME) != 0;
    } else {
        // For US_USER, KEY_FWVER gives os_ver_desired. A key or source without a desired variant
        // lands on the DK_NONE row and gives an empty name.
        column = G_deskeys[get_key_desire(ld.key, upsrc)].desired_dbattr;
        wrap = 0;
    }
    // Keys such as KEY_TUNNEL have no column, and both strlen and %s need a real string.
    if (column == nullptr)
        column = "";

    char* out = buff;
    int size = buff ? bufsize : 0;
    if (buff == nullptr) {
        // The first snprintf only measures. UNIX_TIMESTAMP(registered) is 26 characters, so 27
        // bytes are allocated with the terminator.
        int need = wrap ? snprintf(nullptr, 0, "UNIX_TIMESTAMP(%s)", column) : (int)strlen(column);
        size = need + 1;
        out = quvlib_alloc(size, &dbattr_source);
        *dealloc = 1;
    }
    int len = wrap ? snprintf(out, size, "UNIX_TIMESTAMP(%s)", column)
                   : snprintf(out, size, "%s", column);
    // For an allocated result *res_size counts the terminator, 27 in the example above; for a
    // caller's buffer it is the text length, 26.
    if (buff == nullptr) {
        if (res_size)
            *res_size = len + 1;
        return out;
    }
    if (res_size)
        *res_size = len;
    // snprintf returns the full length even when it cuts. A len equal to bufsize is already too
    // long, since the terminator needs a byte: 26 characters fit in 27 bytes but not in 26.
    if (len >= bufsize)
        smallbuf_ctr_inc(SMBF_KEYD);
    return out;
}

/* One dump line; a trailing line feed of a text shows as N. */
static void dump_item(const T_linked_data* item) {
    const char* name = get_keyd_name(*item, US_AUTO);
    int type = item->value.type;
    // The type is checked before it indexes the names, so a corrupt item is still reported by the
    // default case below.
    const char* tname = (type >= 0 && type < TXT_TYPES_COUNT) ? txt_types[type] : "?";
    switch (type) {
    case TVT_NUM:
        quvlib_debug_area(0, QDA_GENERIC, QDL_SUPERDEBUG, "Key: %s, type: %s, value: %d.", name,
                          tname, item->value.num);
        break;
    case TVT_LONG:
        quvlib_debug_area(0, QDA_GENERIC, QDL_SUPERDEBUG, "Key: %s, type: %s, value: %ld.", name,
                          tname, item->value.lnum);
        break;
    case TVT_ULONG:
        quvlib_debug_area(0, QDA_GENERIC, QDL_SUPERDEBUG, "Key: %s, type: %s, value: %lu.", name,
                          tname, (unsigned long)item->value.bnum);
        break;
    case TVT_FLO:
        quvlib_debug_area(0, QDA_GENERIC, QDL_SUPERDEBUG, "Key: %s, type: %s, value: %f.", name,
                          tname, item->value.real);
        break;
    case TVT_STR: {
        /* A device's text can be a whole section: the line shows its start. */
        const char* text = item->value.str ? item->value.str : "NULL!";
        size_t len = strlen(text);
        char shown[LDV_DUMP_TEXT_MAX + 1];
        // The text is copied into a local buffer so that cutting it and marking the line feed
        // leave the item unchanged. A text of 300 characters shows 256 and "(cut)"; one of exactly
        // 256 is shown whole.
        size_t n = len < LDV_DUMP_TEXT_MAX ? len : LDV_DUMP_TEXT_MAX;
        memcpy(shown, text, n);
        shown[n] = '\0';
        // Only a line feed that is really shown is marked, hence n == len; len > 0 keeps an empty
        // text from being read before its start. "ab\n" shows as abN.
        int nl = n == len && len > 0 && text[len - 1] == '\n';
        if (nl)
            shown[n - 1] = 'N';
        quvlib_debug_area(0, QDA_GENERIC, QDL_SUPERDEBUG, "Key: %s, type: %s, value: \"%s\"%s%s",
                          name, tname, shown, nl ? " (NL$ -> 'N')" : "",
                          n < len ? " (cut)" : "");
        break;
    }
    case TVT_SBOOL:
        quvlib_debug_area(0, QDA_GENERIC, QDL_SUPERDEBUG, "Key: %s, type: %s, value: %s", name,
                          tname, item->value.num ? "true" : "false");
        break;
    default:
        quvlib_debug_area(0, QDA_GENERIC, QDL_INFO, "%s: Unknown value type %d for key %s.",
                          "dump_ldv", type, name);
        break;
    }
}

void dump_ldv(const T_linked_data* ldv, int elems) {
    // Tested once up front, so no names are looked up or texts copied when debugging is off.
    if (!checkdebug(QDA_GENERIC, QDL_DEBUG, 0))
        return;
    quvlib_debug_area(0, QDA_GENERIC, QDL_SUPERDEBUG,
                      "Dumping linked data vector with %d items:", elems);
    // A NULL vector logs the heading with its count and no items.
    for (int i = 0; ldv != nullptr && i < elems; i++)
        dump_item(&ldv[i]);
}

// elems must cover only items whose type, flags and text are set, since the loop trusts them.
// Alternative names are borrowed and are left alone.
static void free_vector(const T_memcaller_source* caller, T_linked_data* v, int elems) {
    for (int i = 0; i < elems; i++) {
        if (v[i].value.type == TVT_STR && !(v[i].value.flags & VFLAG_STATIC))
            quvlib_free(v[i].value.str, caller);
    }
    quvlib_free(v, caller);
}

void ld_free(const T_memcaller_source* caller, T_linked_data* ldv, int elems) {
    if (ldv != nullptr)
        free_vector(caller, ldv, elems);
}

/* Parses one column into item's value; 0, or -1 for a type it cannot hold. */
static int parse_column(const char* col, T_linked_data* item, const T_memcaller_source* caller) {
    T_var_value* v = &item->value;
    char* end = nullptr;
    switch (v->type) {
    case TVT_NUM:
        // A NULL column is not an error: nothing is parsed and the item keeps the number it had.
        if (col == nullptr)
            return 0;
        v->num = (int)strtol(col, &end, 10);
        // Trailing characters are logged but do not fail the row: "12abc" stores 12. An empty
        // column stores 0 without a message, as parsing ends at the terminator.
        if (*end)
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Cannot parse integer value from DB value '%s'.",
                              col);
        return 0;
    case TVT_LONG:
        if (col == nullptr)
            return 0;
        v->lnum = strtol(col, &end, 10);
        if (*end)
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                              "Cannot parse long integer value from DB value '%s'.", col);
        return 0;
    case TVT_ULONG:
        if (col == nullptr)
            return 0;
        v->bnum = strtoull(col, &end, 10);
        if (*end)
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                              "Cannot parse unsigned 64bit integer value from DB value '%s'.", col);
        return 0;
    case TVT_FLO:
        if (col == nullptr)
            return 0;
        v->real = strtod(col, &end);
        if (*end)
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Cannot parse double value from DB value '%s'.",
                              col);
        return 0;
    case TVT_STR:
        /* The copy belongs to the vector, whatever the template flagged. */
        v->str = quvlib_strdup(col, caller);
        // The flags came from the key list. If VFLAG_STATIC stayed set, free_vector would skip
        // this copy and leak it.
        v->flags &= (uint16_t) ~(VFLAG_STATIC | VFLAG_CONST);
        return 0;
    // NULL, "0" and text without a leading number give 0, any other number gives 1, and nothing is
    // logged.
    case TVT_SBOOL:
        v->num = (col != nullptr && strtol(col, nullptr, 10) != 0) ? 1 : 0;
        return 0;
    default:
        return -1;
    }
}

T_linked_data* buildvalues(const T_memcaller_source* caller, char** row,
                           const T_linked_data* keylist, int keylist_elems, int skipcount,
                           int checkvalues) {
    (void)checkvalues;
    // The result holds only the columns after the skipped ones: five keys with skipcount 2 give
    // three items. The caller needs this same count for ld_free.
    int elems = keylist_elems - skipcount;
    if (row == nullptr || keylist == nullptr || skipcount < 0 || elems <= 0)
        return nullptr;
    T_linked_data* res =
        (T_linked_data*)quvlib_alloc(sizeof(T_linked_data) * (size_t)elems, caller);
    // j runs over the key list and the row together, so the row must have a column for each key,
    // skipped ones included. With skipcount 2, row[2] fills res[0].
    for (int j = skipcount; j < keylist_elems; j++) {
        T_linked_data* item = &res[j - skipcount];
        item->key = keylist[j].key;
        item->select_desire = keylist[j].select_desire;
        // The pointer is shared with the key list, so the name must outlive the returned vector.
        item->altname = keylist[j].altname;
        // The type must be set before parse_column, which chooses the conversion by it.
        item->value.type = keylist[j].value.type;
        item->value.flags = keylist[j].value.flags;
        // An unknown type gives up the whole row. With skipcount 2 and a failure at j = 4, the two
        // finished items are released along with the vector.
        if (parse_column(row[j], item, caller) < 0) {
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Buildvalues: unhandled data type");
            /* Items from j on hold no text yet. */
            free_vector(caller, res, j - skipcount);
            return nullptr;
        }
    }
    return res;
}
