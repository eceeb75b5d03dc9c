/* bench_prepstuffer.cpp -- writes 65534 rows through the bulk executor (one
 * batch, and batches of 600 as the daemon writes statistics) and through one
 * prepared insert executed once per row, in the same run, and prints the
 * times and their ratios. Two row shapes: every value type into
 * prepstuffer_test_table, and the daemon's usual narrow row (device number
 * and one value) into a table of its own. Needs the server of
 * MYSQL_UNIX_PORT; the password comes from TAVIK_BENCH_DBPASS (default: the
 * test server's). */
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ps_row.h"
#include "taviklib.h"

namespace {

// Shape.table is both the index into this array and the table id handed to the statement, so the
// order here must match the numbers given to wide and narrow in main.
const char* tables[] = {"", "prepstuffer_test_table", "prepstuffer_bench_narrow"};

// One row layout to measure. The columns locate their values by byte offset inside PsRow, and both
// ways of writing take the same Shape, so their times compare the same data.
struct Shape {
    const char* what;
    int table;
    std::vector<T_stuff_db_columndata> cols; /* array_start set per batch */
};

/* The first number of the result; -1 without one, -2 on failure. */
int query(MYSQL* db, const std::string& sql) {
    if (mysql_query(db, sql.c_str()) != 0) {
        fprintf(stderr, "bench: %s: %s\n", sql.c_str(), mysql_error(db));
        return -2;
    }
    MYSQL_RES* r = mysql_store_result(db);
    // Stays -1 for statements that return no rows, such as TRUNCATE or CREATE TABLE, where
    // mysql_store_result gives NULL. That is why callers test for -2, not for a negative number,
    // to detect a failure. An SQL NULL in the first column also ends as -1.
    int n = -1;
    if (r) {
        MYSQL_ROW row = mysql_fetch_row(r);
        n = row && row[0] ? atoi(row[0]) : -1;
        mysql_free_result(r);
    }
    return n;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* The executor, in batches of batch rows. */
double run_executor(MYSQL* db, const Shape& sh, std::vector<PsRow>& rows, unsigned batch) {
    const int ids[] = {sh.table};
    auto t0 = std::chrono::steady_clock::now();
    for (size_t first = 0; first < rows.size(); first += batch) {
        // The last batch takes what is left: 65534 rows in batches of 600 make 109 full batches
        // and one of 134.
        unsigned n = (unsigned)std::min<size_t>(batch, rows.size() - first);
        // A fresh copy for each batch, since sh is const and array_start differs every time.
        // Offsets count from array_start, so pointing it at rows[first] makes that row the batch's
        // first. This small cost is part of the measured time.
        std::vector<T_stuff_db_columndata> cols = sh.cols;
        for (T_stuff_db_columndata& c : cols)
            c.array_start = &rows[first];
        long r = db_prepstuffer(nullptr, "bench", "executor", db, sql_prep_insert_simple, 1, ids,
                                tables, (unsigned short)cols.size(), cols.data(), nullptr, n,
                                nullptr, nullptr, 0, 0, 3, 0, nullptr);
        if (r < 0) {
            fprintf(stderr, "bench: executor failed: %ld (%s)\n", r, quvlib_retval_string((int)r));
            return -1;
        }
    }
    return seconds_since(t0);
}

/* The same statement prepared once, bound and executed once per row. */
double run_per_row(MYSQL* db, const Shape& sh, std::vector<PsRow>& rows) {
    const int ids[] = {sh.table};
    // Expanded from the same template as the executor's statement, here for a single row, so both
    // runs insert into the same columns.
    char* sql =
        expand_sql_macros(nullptr, "bench", "per-row", sql_prep_insert_simple, 1, ids, tables,
                          (unsigned short)sh.cols.size(), sh.cols.data(), 0, 1, nullptr);
    MYSQL_STMT* st = mysql_stmt_init(db);
    if (!sql || mysql_stmt_prepare(st, sql, strlen(sql)) != 0) {
        fprintf(stderr, "bench: prepare: %s\n", mysql_stmt_error(st));
        return -1;
    }
    quvlib_free(sql, nullptr);
    size_t nc = sh.cols.size();
    // The binds hold pointers into len and tiny, so these must keep their size and address until
    // the row is executed; they are allocated once, before the clock starts. Preparing the
    // statement is not timed either.
    std::vector<MYSQL_BIND> b(nc);
    std::vector<unsigned long> len(nc);
    std::vector<signed char> tiny(nc);
    auto t0 = std::chrono::steady_clock::now();
    for (PsRow& r : rows) {
        // Clears what the previous row left, so that length and is_unsigned are set only for the
        // types that need them.
        memset(b.data(), 0, nc * sizeof(MYSQL_BIND));
        for (size_t k = 0; k < nc; k++) {
            const T_stuff_db_columndata& c = sh.cols[k];
            char* field = (char*)&r + c.offset;
            b[k].buffer = field;
            switch (c.valtype) {
            case TVT_LONG:
                b[k].buffer_type = MYSQL_TYPE_LONGLONG;
                break;
            case TVT_ULONG:
                b[k].buffer_type = MYSQL_TYPE_LONGLONG;
                b[k].is_unsigned = 1;
                break;
            case TVT_FLO:
                b[k].buffer_type = MYSQL_TYPE_DOUBLE;
                break;
            case TVT_STR:
                b[k].buffer_type = MYSQL_TYPE_STRING;
                // The field holds a pointer to the text, so the bind takes that pointer instead of
                // the field's own address.
                b[k].buffer = r.str;
                len[k] = strlen(r.str);
                b[k].buffer_length = len[k];
                b[k].length = &len[k];
                break;
            case TVT_SBOOL:
                // MYSQL_TYPE_TINY reads a single byte, so the value is narrowed into a one-byte
                // slot that outlives this switch.
                tiny[k] = (signed char)r.sbool;
                b[k].buffer_type = MYSQL_TYPE_TINY;
                b[k].buffer = &tiny[k];
                break;
            default:
                // Reads four bytes straight from the field; a value type of another width needs a
                // case of its own.
                b[k].buffer_type = MYSQL_TYPE_LONG;
                break;
            }
        }
        // Bound again for every row because the buffers point into that row.
        if (mysql_stmt_bind_param(st, b.data()) != 0 || mysql_stmt_execute(st) != 0) {
            fprintf(stderr, "bench: per-row insert: %s\n", mysql_stmt_error(st));
            mysql_stmt_close(st);
            return -1;
        }
    }
    double s = seconds_since(t0);
    mysql_stmt_close(st);
    return s;
}

int bench_shape(MYSQL* db, const Shape& sh, std::vector<PsRow>& rows) {
    const char* what[3] = {"executor, one batch", "executor, batches of 600",
                           "prepared insert, one row at a time"};
    double s[3];
    int n = (int)rows.size();
    printf("%s (%s):\n", sh.what, tables[sh.table]);
    for (int k = 0; k < 3; k++) {
        // Each run starts on an empty table: the rows carry the same device numbers every time,
        // and the count below must show this run's rows alone.
        if (query(db, std::string("TRUNCATE TABLE ") + tables[sh.table]) == -2)
            return -1;
        s[k] = k == 0   ? run_executor(db, sh, rows, (unsigned)n)
               : k == 1 ? run_executor(db, sh, rows, 600)
                        : run_per_row(db, sh, rows);
        // Counted after the clock has stopped. A failed count gives a negative number, which also
        // differs from n.
        int count = query(db, std::string("SELECT COUNT(*) FROM ") + tables[sh.table]);
        if (s[k] < 0 || count != n) {
            fprintf(stderr, "bench: %s wrote %d of %d rows\n", what[k], count, n);
            return -1;
        }
        printf("  %-36s %6d rows in %7.3f s (%8.0f rows/s)\n", what[k], n, s[k], n / s[k]);
    }
    // Above 1 means the executor was faster: 6 s against 0.5 s prints 12.0.
    printf("  one row at a time / executor: %.1f (one batch), %.1f (batches of 600)\n", s[2] / s[0],
           s[2] / s[1]);
    return 0;
}

} // namespace

int main() {
    const char* pass = getenv("TAVIK_BENCH_DBPASS");
    std::string dbp = std::string("DBPASS=") + (pass ? pass : "tavikw-test");
    g_config_legacy_read = 1;
    // Database name and password go in as configuration lines, since open_db takes neither as an
    // argument.
    process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_DBN=tavikw");
    process_cfg_keyval_string(QOF_LVL_DEFS, dbp.c_str());
    MYSQL* db = open_db("bench_prepstuffer", nullptr, QDL_ERR, 0);
    if (!db) {
        const char* sock = getenv("MYSQL_UNIX_PORT");
        fprintf(stderr, "bench: cannot connect to the server at MYSQL_UNIX_PORT=%s\n",
                sock ? sock : "");
        return 1;
    }
    const int n = DEVID_MAX;
    std::vector<PsRow> rows(n);
    for (int i = 0; i < n; i++) {
        PsRow& r = rows[i];
        r.id_device = i + 1;
        // Runs from -100000 to 358731 over 65534 rows, so both signs are written; lnum and ulnum
        // grow past 32 bits.
        r.num = i * 7 - 100000;
        r.lnum = (long)i * 1000003L;
        r.ulnum = (uint64_t)i * 1000000007ULL;
        // The quote and the backslash are characters that SQL text would have to escape. Each row
        // owns its copy, which both kinds of run read.
        r.str = strdup(("row " + std::to_string(i) + " it's \\ fine").c_str());
        r.sbool = i & 1;
        r.flo = i / 7.0;
        r.utime = 1700000000L + i;
    }
    Shape wide = {"every value type", 1, ps_columns(nullptr)};
    Shape narrow = {"device number and one value",
                    2,
                    {ps_col(TVT_NUM, offsetof(PsRow, id_device), "id_device", nullptr),
                     ps_col(TVT_NUM, offsetof(PsRow, num), "value", nullptr)}};
    int rc = query(db, "CREATE TABLE IF NOT EXISTS prepstuffer_bench_narrow (id_device INT NOT "
                       "NULL PRIMARY KEY, value INT NULL) ENGINE=InnoDB") == -2;
    // The first failure skips the remaining shapes, but the cleanup below still runs, and rc
    // becomes the exit status.
    rc = rc || bench_shape(db, wide, rows) < 0 || bench_shape(db, narrow, rows) < 0;
    query(db, "TRUNCATE TABLE prepstuffer_test_table");
    query(db, "DROP TABLE IF EXISTS prepstuffer_bench_narrow");
    close_db("bench_prepstuffer", "end", &db);
    for (PsRow& r : rows)
        free(r.str);
    return rc;
}
