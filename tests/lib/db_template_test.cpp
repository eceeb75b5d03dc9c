/* db_template_test.cpp -- the SQL templates expand to the exact statements the
 * bulk executor prepares, values stay out of the text, and templates that do
 * not fit their arguments are refused instead of reaching the server. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db.h"
#include "mem.h"

namespace {

// Table numbers are indexes into this array; entry 0 is empty so that number 0 names no table.
const char* tables[] = {"", "T", "U"};
const int table_t[] = {1};
const int table_tu[] = {1, 2};

// Leaves array_start null: these expansions need the description of a column, not its values.
T_stuff_db_columndata col(const char* name, T_valtype t = TVT_NUM, int flags = PSF_NONE) {
    T_stuff_db_columndata c{};
    c.valtype = t;
    c.columnname = name;
    c.flags = flags;
    return c;
}

/* NULL expansion reads as "<NULL>". */
std::string expand(const char* sql, std::vector<T_stuff_db_columndata> cols, int flat = 0,
                   int elements = 1, const T_stuff_db_columndata* where = nullptr,
                   unsigned short ntables = 1, const int* ids = table_t) {
    // The result is heap memory owned by the caller, so it is copied into a string and released
    // with quvlib_free.
    char* out = expand_sql_macros(nullptr, "test", "1", sql, ntables, ids, tables,
                                  (unsigned short)cols.size(), cols.data(), (unsigned short)flat,
                                  (unsigned short)elements, where);
    if (!out)
        return "<NULL>";
    std::string s = out;
    quvlib_free(out, nullptr);
    return s;
}

// Wraps string_replace like expand above: a null result becomes "<NULL>", since a std::string
// cannot be built from a null pointer.
std::string replace(const char* o, const char* p, const char* r, int single, int dup) {
    char* out = string_replace(o, p, r, single, dup);
    if (!out)
        return "<NULL>";
    std::string s = out;
    quvlib_free(out, nullptr);
    return s;
}

TEST(StringReplace, Cases) {
    struct Case {
        const char *o, *p, *r;
        // single stops after the first occurrence; dup asks for a copy of the input when nothing
        // matches, but does not rescue an empty pattern.
        int single, dup;
        const char* want;
    } cases[] = {
        {"a-b-c", "-", "+", 0, 0, "a+b+c"},
        {"a-b-c", "-", "+", 1, 0, "a+b-c"}, /* only the first, rest copied */
        {"a-b-c", "-", "", 0, 0, "abc"},
        {"aaaa", "aa", "b", 0, 0, "bb"},    /* left to right, no overlap */
        {"aaa", "aa", "xaa", 0, 0, "xaaa"}, /* replacements are not searched again */
        {"abc", "x", "y", 0, 0, "<NULL>"},  /* no occurrence */
        {"abc", "x", "y", 0, 1, "abc"},     /* ... copied when asked */
        {"", "x", "y", 0, 1, ""},
        {"abc", "", "y", 0, 1, "<NULL>"}, /* empty pattern */
        {"xx", "xx", "long replacement", 0, 0, "long replacement"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replace(c.o, c.p, c.r, c.single, c.dup), c.want)
            << c.o << " / " << c.p << " / " << c.r;
    // dup is 1 here, so a missing occurrence would return a copy; NULL can only come from the null
    // argument.
    EXPECT_EQ(string_replace(nullptr, "a", "b", 0, 1), nullptr);
    EXPECT_EQ(string_replace("a", nullptr, "b", 0, 1), nullptr);
    EXPECT_EQ(string_replace("a", "a", nullptr, 0, 1), nullptr);
}

// The expected texts are exact down to the blanks, such as the two after WHERE and the one at the
// end of the simple update.
TEST(ExpandSqlMacros, TheFiveTemplates) {
    T_stuff_db_columndata w = col("w");
    std::vector<T_stuff_db_columndata> ab = {col("a"), col("b")};
    EXPECT_EQ(expand(sql_prep_insert_simple, ab), "INSERT INTO T (a,b) VALUES (?,?)");
    EXPECT_EQ(expand(sql_prep_insert_ondupkey, ab),
              "INSERT INTO T (a,b) VALUES (?,?) ON DUPLICATE KEY UPDATE a=VALUES(a),b=VALUES(b)");
    EXPECT_EQ(expand(sql_prep_delete_where_in, ab), "DELETE FROM T WHERE (a,b) IN ( (?,?) )");
    // The simple update needs a where column apart from the SET columns; its placeholder comes
    // last in the text.
    EXPECT_EQ(expand(sql_prep_update_simple, ab, 0, 1, &w), "UPDATE T SET a=?,b=? WHERE  w=? ");
    /* Flat mode: the value is a placeholder too, so one text serves every value. */
    EXPECT_EQ(expand(sql_prep_update_flat_where_in, ab, 1, 3),
              "UPDATE T SET a = ? WHERE b IN (?,?,?)");
    // With a single column neither list may gain a comma.
    EXPECT_EQ(expand(sql_prep_insert_simple, {col("id_device")}),
              "INSERT INTO T (id_device) VALUES (?)");
}

TEST(ExpandSqlMacros, UnixTimeColumnsGetFromUnixtimeAtTheirPosition) {
    // Moves the flag through first, middle and last column; with pos 1 the values read
    // (?,FROM_UNIXTIME(?),?). This catches a conversion tied to the wrong placeholder.
    for (int pos = 0; pos < 3; pos++) {
        std::vector<T_stuff_db_columndata> cols = {col("a"), col("b"), col("c")};
        cols[pos].flags = PSF_UNIXTIME;
        std::string ph[3] = {"?", "?", "?"};
        ph[pos] = "FROM_UNIXTIME(?)";
        EXPECT_EQ(expand(sql_prep_insert_simple, cols),
                  "INSERT INTO T (a,b,c) VALUES (" + ph[0] + "," + ph[1] + "," + ph[2] + ")");
    }
}

TEST(ExpandSqlMacros, UnixTimeColumnsAreConvertedInUpdatesToo) {
    // The where column carries no flag, so its placeholder stays bare while t is wrapped in the
    // SET list.
    T_stuff_db_columndata w = col("id_device");
    EXPECT_EQ(
        expand(sql_prep_update_simple, {col("a"), col("t", TVT_LONG, PSF_UNIXTIME)}, 0, 1, &w),
        "UPDATE T SET a=?,t=FROM_UNIXTIME(?) WHERE  id_device=? ");
}

TEST(ExpandSqlMacros, FlatModeWithZeroIsNullValue) {
    int zero = 0;
    std::vector<T_stuff_db_columndata> cols = {col("config_profile", TVT_NUM, PSF_ZERO_IS_NULL),
                                               col("id_device")};
    // The value is really 0 here, the case in which the flag matters, and the text must still hold
    // a plain placeholder rather than a literal NULL.
    cols[0].array_start = &zero;
    EXPECT_EQ(expand(sql_prep_update_flat_where_in, cols, 1, 3),
              "UPDATE T SET config_profile = ? WHERE id_device IN (?,?,?)");
    /* Texts of different values are identical: no value ever enters the text. */
    int five = 5;
    cols[0].array_start = &five;
    EXPECT_EQ(expand(sql_prep_update_flat_where_in, cols, 1, 3),
              "UPDATE T SET config_profile = ? WHERE id_device IN (?,?,?)");
}

TEST(ExpandSqlMacros, TablesTakenInTurn) {
    // A macro includes one blank on each side, which goes with it. The doubled and tripled blanks
    // here therefore shrink to single ones: "INTO  TABLENAME_HERE   COLUMNNAMES_HERE  SELECT"
    // becomes "INTO T (a) SELECT".
    const char* two =
        "INSERT INTO  TABLENAME_HERE   COLUMNNAMES_HERE  SELECT * FROM  TABLENAME_HERE  "
        "WHERE x IN  VALUES_HERE ";
    // The ids 1 and 2 are used from left to right, so the first table macro becomes T and the
    // second U.
    EXPECT_EQ(expand(two, {col("a")}, 0, 1, nullptr, 2, table_tu),
              "INSERT INTO T (a) SELECT * FROM U WHERE x IN (?)");
    /* More table macros than tables would leave a macro for the server. */
    EXPECT_EQ(expand(two, {col("a")}, 0, 1, nullptr, 1, table_t), "<NULL>");
    /* Table 0 has no name, and negative numbers name nothing. */
    const int none[] = {0}, negative[] = {-1};
    // Both ids must be refused before they are used: 0 would put an empty name into the statement
    // and -1 would index before the array.
    EXPECT_EQ(expand(sql_prep_insert_simple, {col("a")}, 0, 1, nullptr, 1, none), "<NULL>");
    EXPECT_EQ(expand(sql_prep_insert_simple, {col("a")}, 0, 1, nullptr, 1, negative), "<NULL>");
}

TEST(ExpandSqlMacros, TemplatesThatDoNotFitAreRefused) {
    std::vector<T_stuff_db_columndata> ab = {col("a"), col("b")};
    std::vector<T_stuff_db_columndata> abc = {col("a"), col("b"), col("c")};
    // The same two-column shape passes with a TVT_NUM value in the tests above, so only the type
    // of the value column can cause the refusal.
    std::vector<T_stuff_db_columndata> text_value = {col("a", TVT_STR), col("b")};
    std::vector<T_stuff_db_columndata> ulong_value = {col("a", TVT_ULONG), col("b")};
    // Each entry breaks one requirement, and what names it in the failure message. No entry
    // supplies a where column, which is the point of both UPDATE cases with flat 0.
    struct Case {
        const char* what;
        const char* sql;
        std::vector<T_stuff_db_columndata> cols;
        int flat;
    } cases[] = {
        {"no template", nullptr, ab, 0},
        {"update without a where column", sql_prep_update_simple, ab, 0},
        {"no column list", "DELETE FROM  TABLENAME_HERE  WHERE x IN  VALUES_HERE ", ab, 0},
        {"column values without where", "UPDATE  TABLENAME_HERE  SET  COLVAL_TUPLES_HERE ", ab, 0},
        {"no placeholders", "INSERT INTO  TABLENAME_HERE   COLUMNNAMES_HERE  SELECT 1", ab, 0},
        {"flat template not flat-shaped", sql_prep_insert_simple, ab, 1},
        {"flat with three columns", sql_prep_update_flat_where_in, abc, 1},
        {"flat text value", sql_prep_update_flat_where_in, text_value, 1},
        {"flat unsigned value", sql_prep_update_flat_where_in, ulong_value, 1},
        {"repeated macro",
         "INSERT INTO  TABLENAME_HERE   COLUMNNAMES_HERE  VALUES  VALUES_HERE  "
         " VALUES_HERE ",
         ab, 0},
    };
    // Three elements match the flat expansion that succeeds above, so the element count is not
    // what gets these refused.
    for (const Case& c : cases)
        EXPECT_EQ(expand(c.sql, c.cols, c.flat, 3), "<NULL>") << c.what;
    /* Missing tables or columns. */
    T_stuff_db_columndata a = col("a");
    // Three calls that each spoil one argument of a valid insert: a table count of 0, a null id
    // list, then a column count of 0.
    EXPECT_EQ(expand_sql_macros(nullptr, "t", "1", sql_prep_insert_simple, 0, table_t, tables, 1,
                                &a, 0, 1, nullptr),
              nullptr);
    EXPECT_EQ(expand_sql_macros(nullptr, "t", "1", sql_prep_insert_simple, 1, nullptr, tables, 1,
                                &a, 0, 1, nullptr),
              nullptr);
    EXPECT_EQ(expand_sql_macros(nullptr, "t", "1", sql_prep_insert_simple, 1, table_t, tables, 0,
                                &a, 0, 1, nullptr),
              nullptr);
    // The count is right but the column has no name, which must be refused instead of being
    // printed into the column list.
    T_stuff_db_columndata unnamed = col(nullptr);
    EXPECT_EQ(expand(sql_prep_insert_simple, {unnamed}), "<NULL>");
}

} // namespace
