/* prepstuffer_bind.cpp -- the bulk executor's data side: gathering the rows of
 * the caller's arrays into one bound array per parameter, and the debug dump
 * of the bound values, with secret columns masked. */
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "db.h"
#include "mem.h"

/* Client type and element width of a value type; 0 width for texts (pointers). */
static enum enum_field_types field_type(T_valtype t, size_t* width, my_bool* is_unsigned) {
    *is_unsigned = 0;
    switch (t) {
    case TVT_LONG:
        *width = 8;
        return MYSQL_TYPE_LONGLONG;
    case TVT_ULONG:
        *width = 8;
        *is_unsigned = 1;
        // Signed and unsigned 64-bit values share this client type, so is_unsigned alone tells the
        // client how to read the top bit.
        return MYSQL_TYPE_LONGLONG;
    case TVT_FLO:
        *width = 8;
        return MYSQL_TYPE_DOUBLE;
    // Text rows are gathered as pointers, so the width is that of a pointer and not of the text.
    // The characters stay in the caller's memory, which has to outlive the use of the binds.
    case TVT_STR:
        *width = sizeof(char*);
        return MYSQL_TYPE_STRING;
    case TVT_SBOOL:
        *width = 1;
        return MYSQL_TYPE_TINY;
    default:
        *width = 4;
        return MYSQL_TYPE_LONG;
    }
}

// Sizes both arrays of one parameter. They run in step: row i of indicators belongs to row i of
// array, with one byte per indicator. Three rows of TVT_LONG take 24 bytes of values and 3 bytes
// of indicators.
static void data_alloc(T_stuff_db_compiled_data* d, T_valtype t, unsigned int rows) {
    size_t width;
    d->type = field_type(t, &width, &d->is_unsigned);
    d->array = quvlib_alloc(width * rows, NULL);
    d->indicators = quvlib_alloc(rows, NULL);
}

/* Copies a value of type T from addr (the caller's element, maybe unaligned)
 * into row i of array; 1 when it is zero. */
template <class T> static int take(const char* addr, void* array, unsigned int i) {
    // The copy goes through a local because reading a T directly from an unaligned address is
    // undefined.
    T v;
    memcpy(&v, addr, sizeof v);
    ((T*)array)[i] = v;
    return v == T(0);
}

/* Reads one value of column c at addr into row i of d. */
static void collect_one(const T_stuff_db_columndata* c, const char* addr,
                        T_stuff_db_compiled_data* d, unsigned int i, data_convert_callback callb) {
    int zin = c->flags & PSF_ZERO_IS_NULL;
    int null = 0;
    switch (c->valtype) {
    case TVT_LONG:
    case TVT_ULONG:
        // take stands left of && so that the value is stored even when the column lacks the flag;
        // swapped, the copy would be skipped. Reading TVT_ULONG as int64_t keeps the same bits and
        // the same test for zero.
        null = take<int64_t>(addr, d->array, i) && zin;
        break;
    case TVT_FLO: {
        /* The server refuses a non-finite double, and with it the whole batch. */
        double v;
        memcpy(&v, addr, sizeof v);
        ((double*)d->array)[i] = std::isfinite(v) ? v : 0;
        // A NaN or infinity becomes NULL whether or not the column has PSF_ZERO_IS_NULL, and the 0
        // stored above is just a filler.
        null = !std::isfinite(v) || (zin && v == 0);
        break;
    }
    case TVT_STR: {
        char* v;
        memcpy(&v, addr, sizeof v);
        ((char**)d->array)[i] = v;
        // For texts the flag treats the empty string as the zero value. The order matters: a NULL
        // pointer is caught before *v is read.
        null = !v || (zin && !*v);
        // Texts return early because they carry their own indicator, for a zero-terminated string,
        // in place of the column's.
        d->indicators[i] = null ? STMT_INDICATOR_NULL : STMT_INDICATOR_NTS;
        return;
    }
    case TVT_SBOOL: {
        // The caller's element is a full int, but one byte is bound. For example, -1 is masked to
        // 255 and stored as -1. PSF_ZERO_IS_NULL has no effect on this type.
        int v;
        memcpy(&v, addr, sizeof v);
        ((signed char*)d->array)[i] = (signed char)(v & 0xff);
        break;
    }
    default: {
        int v;
        memcpy(&v, addr, sizeof v);
        // Conversion applies to int columns with a key, and a callback result other than 0 leaves
        // the caller's value in place.
        if ((c->flags & PSF_DATACONVERT) && c->key != KEY_NONE && callb) {
            T_var_value in = {}, out = {};
            in.type = TVT_NUM;
            in.num = v;
            out.type = TVT_NUM;
            if (callb(c->key, 0, &in, &out, US_AUTO) == 0)
                v = out.num;
        }
        ((int*)d->array)[i] = v;
        // The test follows the conversion, so with the flag set a value of 12 that the callback
        // turns into 0 is bound as NULL.
        null = zin && v == 0;
        break;
    }
    }
    // NULL found in the data takes precedence over the indicator the caller set for the whole
    // column.
    d->indicators[i] = null ? (char)STMT_INDICATOR_NULL : c->indicator;
}

// A new value type has to be added here, in field_type and in collect_one. The width from
// field_type must match the element that collect_one writes, or rows would overlap or run past the
// array.
static int supported(T_valtype t) {
    return t == TVT_NUM || t == TVT_LONG || t == TVT_ULONG || t == TVT_FLO || t == TVT_STR ||
           t == TVT_SBOOL;
}

/* Flat mode: the value of column 0 (one row), then the IN list as one parameter
 * per element. Data: [0] the value, [1] the list. */
static int collect_flat(const T_stuff_db_columndata* cols, const T_devid* indexes,
                        unsigned int elements, const char* sql, const char* callpath,
                        T_stuff_db_compiled_data* data, MYSQL_BIND* binds) {
    const T_stuff_db_columndata* c = &cols[0];
    data_alloc(&data[0], c->valtype, 1);
    if (c->array_start) {
        // The callback is NULL, so no data conversion takes place in flat mode.
        collect_one(c, (const char*)c->array_start + c->offset, &data[0], 0, NULL);
    } else {
        quvlib_debug_area(0, QDA_DBQ | QDA_LOWLEV, QDL_ERR | QDL_NOTHROTTLE,
                          "Internal error catch at %s on sql %s, array_start is NULL. Using "
                          "empty value but report this error message including callstack: %s",
                          "expand_sql_macros", sql, callpath);
        data[0].indicators[0] =
            (c->flags & PSF_ZERO_IS_NULL) ? (char)STMT_INDICATOR_NULL : c->indicator;
    }
    binds[0].buffer = data[0].array;
    binds[0].buffer_type = data[0].type;
    binds[0].is_unsigned = data[0].is_unsigned;
    binds[0].u.indicator = data[0].indicators;
    data[1].type = MYSQL_TYPE_LONG;
    // The whole list shares one array and one indicator array, which keeps the data at two entries
    // however long the list is.
    data[1].array = quvlib_alloc(sizeof(int) * elements, NULL);
    data[1].indicators = quvlib_alloc(elements, NULL);
    for (unsigned int i = 0; i < elements; i++) {
        ((int*)data[1].array)[i] = indexes[i];
        // List elements take the indicator of column 0 as it stands; a zero in the list does not
        // become NULL.
        data[1].indicators[i] = c->indicator;
        // Each bind points at its own element: with a list of 7, 8, 9, binds[2] points at the 8.
        // The shared array must therefore live as long as the binds.
        binds[1 + i].buffer = (int*)data[1].array + i;
        binds[1 + i].buffer_type = MYSQL_TYPE_LONG;
        binds[1 + i].u.indicator = data[1].indicators + i;
    }
    return (int)elements + 1;
}

// Gathers the values and returns the number of binds. The binds point into the arrays held by
// *data, so both go to prepstuffer_free together once the statement no longer needs them.
int prepstuffer_collect(const T_stuff_db_columndata* cols, unsigned short ncols,
                        const T_stuff_db_columndata* wheredata, const T_devid* indexes,
                        unsigned int elements, unsigned short flat_mode,
                        data_convert_callback callb, const char* sql, const char* callpath,
                        T_stuff_db_compiled_data** data, MYSQL_BIND** binds) {
    // Three columns with a where column give 4 binds and 4 data entries, while a flat list of 10
    // elements gives 11 binds but 2 data entries.
    unsigned int nb = flat_mode ? elements + 1 : ncols + (wheredata ? 1 : 0);
    unsigned int nd = flat_mode ? 2 : nb;
    *data = (T_stuff_db_compiled_data*)quvlib_alloc(nd * sizeof(T_stuff_db_compiled_data), NULL);
    *binds = (MYSQL_BIND*)quvlib_alloc(nb * sizeof(MYSQL_BIND), NULL);
    if (flat_mode)
        return collect_flat(cols, indexes, elements, sql, callpath, *data, *binds);
    for (unsigned int k = 0; k < nb; k++) {
        // The where column comes after the others, so its placeholder must be the last one in the
        // SQL text.
        const T_stuff_db_columndata* c = k < ncols ? &cols[k] : wheredata;
        T_stuff_db_compiled_data* d = &(*data)[k];
        if (!supported(c->valtype))
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                              "Unsupported valtype (%d) when attempting to prepare query.",
                              (int)c->valtype);
        data_alloc(d, c->valtype, elements);
        for (unsigned int i = 0; i < elements; i++) {
            // indexes picks the caller's rows, and the bound rows are packed in that order. With
            // indexes 5, 2, an offset of 4 and an element_size of 16, bytes 84 and 36 are read
            // into rows 0 and 1.
            size_t p = indexes ? indexes[i] : i;
            collect_one(c, (const char*)c->array_start + c->offset + p * c->element_size, d, i,
                        callb);
        }
        (*binds)[k].buffer = d->array;
        (*binds)[k].buffer_type = d->type;
        (*binds)[k].is_unsigned = d->is_unsigned;
        (*binds)[k].u.indicator = d->indicators;
    }
    return (int)nb;
}

// ndata counts data entries and not binds. In flat mode it is 2, although prepstuffer_collect
// returned elements + 1; passing that count would run past the end of data.
void prepstuffer_free(T_stuff_db_compiled_data* data, MYSQL_BIND* binds, unsigned int ndata) {
    for (unsigned int k = 0; k < ndata; k++) {
        quvlib_free(data[k].array, NULL);
        quvlib_free(data[k].indicators, NULL);
    }
    quvlib_free(data, NULL);
    quvlib_free(binds, NULL);
}

// A column without a name counts as not secret.
static int secret_name(const char* columnname) {
    return columnname && db_secret_column(columnname, strlen(columnname));
}

/* Appends one value of d's row i to the dump; secret values show as ***. */
static int dump_value(char* w, size_t room, const T_stuff_db_compiled_data* d, unsigned int i,
                      int secret) {
    int ind = d->indicators[i];
    // The check comes before the switch so that a secret value is not formatted at all. Its
    // indicator still shows, which tells NULL from a value.
    if (secret)
        return snprintf(w, room, " ***/%d,", ind);
    switch (d->type) {
    case MYSQL_TYPE_LONGLONG:
        if (d->is_unsigned)
            return snprintf(w, room, " %" PRIu64 "/%d,", ((uint64_t*)d->array)[i], ind);
        return snprintf(w, room, " %" PRId64 "/%d,", ((int64_t*)d->array)[i], ind);
    case MYSQL_TYPE_DOUBLE:
        return snprintf(w, room, " %f/%d,", ((double*)d->array)[i], ind);
    case MYSQL_TYPE_STRING: {
        // With a NULL indicator the stored pointer is not used, and the dump shows NULL without
        // quotes.
        const char* s = ind == STMT_INDICATOR_NULL ? NULL : ((char**)d->array)[i];
        return snprintf(w, room, "%s%s%s/%d,", s ? "\"" : "", s ? s : "NULL", s ? "\"" : "", ind);
    }
    case MYSQL_TYPE_TINY:
        return snprintf(w, room, " %d/%d,", ((signed char*)d->array)[i], ind);
    default:
        return snprintf(w, room, " %d/%d,", ((int*)d->array)[i], ind);
    }
}

void prepstuffer_dump(const T_stuff_db_columndata* cols, unsigned short ncols,
                      const T_stuff_db_columndata* wheredata, const T_stuff_db_compiled_data* data,
                      unsigned int nbinds, unsigned int elements, unsigned short flat_mode,
                      const char* query) {
    char names[1024] = "", values[4096] = "";
    // snprintf returns the length it wanted, so nl can pass the buffer size. At 1000, a piece of
    // 50 characters is cut and nl becomes 1050; the loop condition then stops before sizeof names
    // - nl could wrap around.
    size_t nl = 0;
    for (unsigned short k = 0; k < ncols && nl < sizeof names; k++)
        nl += (size_t)snprintf(names + nl, sizeof names - nl, "%s%s", k ? "," : "",
                               cols[k].columnname ? cols[k].columnname : "");
    quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG,
                      "DB prep; Columns:%d [%s], elements:%d flat:%d Query: \"%s\"", ncols, names,
                      elements, flat_mode, query);
    // The limit counts single values, not rows: with 3 binds and a limit of 5, the dump shows row
    // 0 and the first two values of row 1.
    unsigned int want = dbg_db_datadump_items;
    if (want == 0) {
        quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG, "Data: %s", "[not requested]");
        return;
    }
    size_t vl = 0;
    unsigned int done = 0;
    if (flat_mode) {
        // The leading value is not counted against the limit, so a limit of 2 shows it and two
        // list elements.
        vl +=
            (size_t)dump_value(values, sizeof values, &data[0], 0, secret_name(cols[0].columnname));
        for (unsigned int i = 0; i < elements && done < want && vl < sizeof values; i++, done++)
            vl +=
                (size_t)snprintf(values + vl, sizeof values - vl, " %d,", ((int*)data[1].array)[i]);
    } else {
        /* Row by row; the where column is bound last. */
        for (unsigned int i = 0; i < elements && done < want; i++)
            for (unsigned int k = 0; k < nbinds && done < want && vl < sizeof values; k++, done++)
                vl += (size_t)dump_value(
                    values + vl, sizeof values - vl, &data[k], i,
                    secret_name(k < ncols ? cols[k].columnname : wheredata->columnname));
    }
    quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG, "Data: %s", values);
}
