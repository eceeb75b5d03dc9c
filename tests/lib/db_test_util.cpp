/* db_test_util.cpp -- rows for prepstuffer_test_table and their read-back. */
#include "db_test_util.h"

#include <cinttypes>
#include <climits>
#include <cstring>

// The order must follow the enum TT_NONE, TT_PS, TT_DEVICES, whose values index this array.
const char* test_tables[] = {"", "prepstuffer_test_table", "devices"};
const int tt_ps[] = {TT_PS};

std::vector<std::vector<std::string>> ps_read(MYSQL* db, const std::string& where) {
    std::vector<std::vector<std::string>> out;
    // where is pasted in as SQL, so "1" selects every row. utime is read as epoch seconds to
    // compare with PsRow directly, and the ordering lets ps_check pair rows by position.
    std::string q = "SELECT id_device, num, lnum, ulnum, str, sbool, flo, UNIX_TIMESTAMP(utime) "
                    "FROM prepstuffer_test_table WHERE " +
                    where + " ORDER BY id_device";
    if (mysql_real_query(db, q.data(), q.size()) != 0) {
        // A failed query returns no rows, so the recorded failure is what tells it from an empty
        // table.
        ADD_FAILURE() << mysql_error(db);
        return out;
    }
    MYSQL_RES* res = mysql_store_result(db);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long* len = mysql_fetch_lengths(res);
        std::vector<std::string> r;
        // The 8 columns must stay in step with the SELECT list, ps_expect and the names in
        // ps_check.
        for (int i = 0; i < 8; i++)
            r.push_back(row[i] ? std::string(row[i], len[i]) : "NULL");
        out.push_back(r);
    }
    mysql_free_result(res);
    return out;
}

// With zin, zero numbers and empty texts are expected as NULL; id_device and sbool are exempt. A
// null str is NULL either way.
std::vector<std::string> ps_expect(const PsRow& r, int zin) {
    char b[64];
    std::vector<std::string> e;
    e.push_back(std::to_string(r.id_device));
    e.push_back(zin && r.num == 0 ? "NULL" : std::to_string(r.num));
    e.push_back(zin && r.lnum == 0 ? "NULL" : std::to_string(r.lnum));
    snprintf(b, sizeof b, "%" PRIu64, r.ulnum);
    e.push_back(zin && r.ulnum == 0 ? "NULL" : b);
    e.push_back(!r.str || (zin && !*r.str) ? "NULL" : r.str);
    // Keeps the low byte, so -1 is expected as 255.
    e.push_back(std::to_string(r.sbool & 0xff));
    // 17 significant digits identify a double exactly. b can be reused because push_back has
    // already copied the earlier text.
    snprintf(b, sizeof b, "%.17g", r.flo);
    e.push_back(zin && r.flo == 0.0 ? "NULL" : b);
    e.push_back(zin && r.utime == 0 ? "NULL" : std::to_string(r.utime));
    return e;
}

std::vector<PsRow> ps_rows(int n, int first_device, int seed) {
    static const int nums[] = {0, 1, -1, INT_MAX, INT_MIN, 123456};
    static const long lnums[] = {0, LONG_MAX, LONG_MIN, 1L << 40, -77};
    static const uint64_t ulnums[] = {0, UINT64_MAX, 1ULL << 63, (1ULL << 63) - 1, 42};
    static const char* strs[] = {
        NULL,
        "",
        "it's",
        "back\\slash",
        "trailing \\",
        "\"double\" 'single' `back`",
        "'; DROP TABLE prepstuffer_test_table; --",
        "\\' OR 1=1 -- ",
        "line\nbreak\r\n\ttab",
        "utf8 \xc3\xbcn\xc3\xaf \xe2\x9c\x93 \xf0\x9f\x98\x80",
        "%_ wildcards ? placeholders",
    };
    static const double flos[] = {0.0, -0.5, 1e300, -1e-300, 3.141592653589793, 2.5e-7};
    static const long utimes[] = {86400, 1000000000, 2000000000, 1700000000};
    std::vector<PsRow> rows(n);
    for (int i = 0; i < n; i++) {
        // The same arguments give the same rows. The lists have different lengths, so values
        // combine differently from row to row. k must not be negative, or k % 6 would index before
        // the array.
        int k = i + seed;
        PsRow& r = rows[i];
        r.id_device = first_device + i;
        // Every seventh row gets a computed value: k = 6 gives 6 * 7919 - 5000000 = -4952486,
        // while k = 8 takes nums[2], which is -1.
        r.num = k % 7 == 6 ? k * 7919 - 5000000 : nums[k % 6];
        r.lnum = k % 6 == 5 ? (long)k * 1000003L : lnums[k % 5];
        r.ulnum = k % 6 == 5 ? (uint64_t)k * 1000000007ULL : ulnums[k % 5];
        size_t ns = sizeof strs / sizeof strs[0];
        // k = 12, 25 and so on get a 255-character text with a quote at the start and a backslash
        // at the end.
        if (k % 13 == 12) {
            std::string s(255, 'x');
            s[0] = '\'';
            s[254] = '\\';
            r.str = strdup(s.c_str());
        } else if (k % ns == 0 && k % 2) {
            // ns is 11, so the NULL entry comes up at k = 0, 11, 22; odd ones get a text instead:
            // k = 11 gives "row 11", k = 22 stays NULL.
            r.str = strdup(("row " + std::to_string(k)).c_str());
        } else {
            // Literals are duplicated too, so that ps_free can free every str alike.
            r.str = strs[k % ns] ? strdup(strs[k % ns]) : NULL;
        }
        r.sbool = k % 3 == 0;
        r.flo = k % 7 == 6 ? k / 7.0 : flos[k % 6];
        // Never 0, so these rows do not exercise the NULL case of utime.
        r.utime = k % 5 == 4 ? 1700000000L + k : utimes[k % 4];
    }
    return rows;
}

void ps_free(std::vector<PsRow>& rows) {
    for (PsRow& r : rows) {
        free(r.str);
        // Cleared so that a second ps_free does no harm.
        r.str = NULL;
    }
}

void ps_check(MYSQL* db, const std::vector<PsRow>& expected, int zin, const std::string& where) {
    static const char* names[] = {"id_device", "num",   "lnum", "ulnum",
                                  "str",       "sbool", "flo",  "utime"};
    std::vector<std::vector<std::string>> got = ps_read(db, where);
    // Rows are compared by position, so a differing count ends the check here.
    ASSERT_EQ(got.size(), expected.size());
    int reported = 0;
    // Stops after 10 mismatches, since one shifted row would otherwise flood the output.
    for (size_t i = 0; i < got.size() && reported < 10; i++) {
        // For flo, column 6, this text only decides whether NULL is expected; the number itself is
        // compared with expected[i].flo.
        std::vector<std::string> want = ps_expect(expected[i], zin);
        for (int c = 0; c < 8 && reported < 10; c++) {
            /* Reals compare by value: the server prints them its own way. */
            bool same = c == 6 && want[c] != "NULL" && got[i][c] != "NULL"
                            ? strtod(got[i][c].c_str(), nullptr) == expected[i].flo
                            : got[i][c] == want[c];
            if (!same) {
                ADD_FAILURE() << "row " << expected[i].id_device << " column " << names[c]
                              << ": got [" << got[i][c] << "] want [" << want[c] << "]";
                reported++;
            }
        }
    }
}
