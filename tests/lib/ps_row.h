/* ps_row.h -- a row of prepstuffer_test_table in application memory and the
 * column descriptions over such rows, for the executor's tests and its
 * benchmark. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "db.h"

struct PsRow {
    int id_device;
    int num;
    long lnum;
    uint64_t ulnum;
    char* str;
    int sbool;
    double flo;
    long utime;
};

inline T_stuff_db_columndata ps_col(T_valtype t, size_t offset, const char* name, void* base,
                                    int flags = PSF_NONE, size_t size = sizeof(PsRow)) {
    T_stuff_db_columndata c{};
    c.valtype = t;
    c.array_start = base;
    c.offset = offset;
    c.element_size = size;
    c.indicator = STMT_INDICATOR_NONE;
    c.columnname = name;
    c.flags = flags;
    return c;
}

/* The eight written columns of prepstuffer_test_table over rows; extra flags
 * are or-ed into every column but id_device. */
inline std::vector<T_stuff_db_columndata> ps_columns(PsRow* rows, int extra = PSF_NONE) {
    return {
        ps_col(TVT_NUM, offsetof(PsRow, id_device), "id_device", rows),
        ps_col(TVT_NUM, offsetof(PsRow, num), "num", rows, extra),
        ps_col(TVT_LONG, offsetof(PsRow, lnum), "lnum", rows, extra),
        ps_col(TVT_ULONG, offsetof(PsRow, ulnum), "ulnum", rows, extra),
        ps_col(TVT_STR, offsetof(PsRow, str), "str", rows, extra),
        ps_col(TVT_SBOOL, offsetof(PsRow, sbool), "sbool", rows, extra),
        ps_col(TVT_FLO, offsetof(PsRow, flo), "flo", rows, extra),
        ps_col(TVT_LONG, offsetof(PsRow, utime), "utime", rows, extra | PSF_UNIXTIME),
    };
}
