/* db_prepstuffer_test.cpp -- the bulk executor writes thousands of rows of
 * every value type through each template, read back column by column; flat
 * mode, index lists, the conversion callback, insert ids, refusals and the
 * masked debug dump. */
#include <algorithm>
#include <cstring>
#include <random>

#include "db_test_util.h"

namespace {

class Prepstuffer : public DbTest {};

/* Columns over the rows from entry first on. */
std::vector<T_stuff_db_columndata> at(std::vector<T_stuff_db_columndata> cols, size_t first) {
    // cols is a copy, so the caller's columns keep their start. The step is in bytes, hence the
    // cast: with first = 600 each start moves by 600 times the element size, which leaves the
    // offsets inside a row valid.
    for (T_stuff_db_columndata& c : cols)
        c.array_start = (char*)c.array_start + first * c.element_size;
    return cols;
}

// Covers several consecutive batches as well as one large batch, and then compares all 5000 rows
// in one go.
TEST_F(Prepstuffer, BulkInsertOfEveryTypeReadsBackUnchanged) {
    std::vector<PsRow> rows = ps_rows(5000, 1, 0);
    // The columns point into rows, so the vector must not grow or be freed before the last run.
    std::vector<T_stuff_db_columndata> cols = ps_columns(rows.data());
    /* The first 3000 in batches of 600 as the daemon writes them, the rest at once. */
    for (size_t first = 0; first < 3000; first += 600)
        ASSERT_GE(run(sql_prep_insert_simple, at(cols, first), 600), 0) << first;
    ASSERT_GE(run(sql_prep_insert_simple, at(cols, 3000), 2000), 0);
    ps_check(peer, rows);
    ps_free(rows);
}

TEST_F(Prepstuffer, ZeroIsNullWritesNullsForZerosAndEmptyTexts) {
    std::vector<PsRow> rows = ps_rows(2000, 1, 3);
    // Every fourth row is cleared, 500 of the 2000; the others keep their generated values and
    // show that the flag leaves nonzero values alone.
    for (size_t i = 0; i < rows.size(); i += 4) {
        rows[i].num = 0;
        rows[i].lnum = 0;
        rows[i].ulnum = 0;
        rows[i].flo = 0.0;
        rows[i].utime = 0;
        // The strings are heap memory owned by the rows and released by ps_free, so the old one
        // goes first and the new one must come from strdup.
        free(rows[i].str);
        // Entries 4, 12, 20 and so on get an empty text, while 0, 8, 16 and so on get "kept". That
        // way a text is seen to survive in a row whose numbers all become NULL.
        rows[i].str = strdup(i % 8 ? "" : "kept");
    }
    ASSERT_GE(run(sql_prep_insert_simple, ps_columns(rows.data(), PSF_ZERO_IS_NULL), 2000), 0);
    ps_check(peer, rows, 1);
    // Counts the NULLs directly, independent of ps_check: 2000 / 4 = 500. str is not part of the
    // condition because half of the cleared rows have a text.
    EXPECT_EQ(testdb_value(peer,
                           "SELECT COUNT(*) FROM prepstuffer_test_table WHERE num IS NULL "
                           "AND lnum IS NULL AND ulnum IS NULL AND flo IS NULL AND utime IS NULL"),
              "500");
    ps_free(rows);
}

TEST_F(Prepstuffer, InsertOnDuplicateKeyThroughIndexList) {
    /* Rows live in a per-device table; the index list picks the devices. */
    std::vector<PsRow> mem(DEVID_SLOTS);
    std::vector<PsRow> first = ps_rows(4000, 1, 0);
    // The copy takes over the string pointers, so mem owns them from here on and first must not be
    // passed to ps_free.
    std::copy(first.begin(), first.end(), mem.begin() + 1);
    std::vector<T_devid> devs;
    for (T_devid d = 1; d <= 4000; d++)
        devs.push_back(d);
    std::vector<T_stuff_db_columndata> cols = ps_columns(mem.data());
    // The list holds indexes into the array: each element d reads mem[d], not the entry at its
    // position in the list.
    ASSERT_GE(run(sql_prep_insert_ondupkey, cols, 4000, devs.data()), 0);

    /* Every third device changes, 500 new ones join; all in one shuffled list. */
    std::vector<PsRow> changed = ps_rows(4500, 1, 7);
    std::vector<T_devid> upd;
    for (T_devid d = 1; d <= 4500; d++) {
        // Keeps the multiples of 3 up to 4000 and everything above 4000: 1333 changed and 500 new
        // devices, 1833 in all. The batch therefore mixes updates and inserts.
        if (d % 3 && d <= 4000)
            continue;
        // For the new devices this pointer is null, which free accepts.
        free(mem[d].str);
        mem[d] = changed[d - 1];
        // The string now belongs to mem; without this reset ps_free(changed) would free it a
        // second time.
        changed[d - 1].str = nullptr;
        upd.push_back(d);
    }
    // The fixed seed repeats the same order on every run. An executor that walked the array in
    // sequence and ignored the list would fail with it.
    std::shuffle(upd.begin(), upd.end(), std::mt19937(5));
    ASSERT_GE(run(sql_prep_insert_ondupkey, cols, (unsigned)upd.size(), upd.data()), 0);

    // Entries 1 to 4500, the end being exclusive. want shares its strings with mem, so freeing
    // want releases them and mem is not freed as well.
    std::vector<PsRow> want(mem.begin() + 1, mem.begin() + 4501);
    ps_check(peer, want);
    ps_free(want);
    ps_free(changed);
}

TEST_F(Prepstuffer, UpdateWithWhereColumnAndDeleteWhereIn) {
    std::vector<PsRow> rows = ps_rows(3000, 1, 0);
    std::vector<T_stuff_db_columndata> cols = ps_columns(rows.data());
    ASSERT_GE(run(sql_prep_insert_simple, cols, 3000), 0);

    /* New num, str and flo for every row, matched by id_device. */
    std::vector<PsRow> next = ps_rows(3000, 1, 11);
    // rows becomes the expected content as well as the source of the update. The strings are
    // swapped, not copied, so each still has exactly one owner for the two ps_free calls at the
    // end.
    for (size_t i = 0; i < rows.size(); i++) {
        rows[i].num = next[i].num;
        std::swap(rows[i].str, next[i].str);
        rows[i].flo = next[i].flo;
    }
    std::vector<T_stuff_db_columndata> all = ps_columns(rows.data());
    // num, str and flo are taken out of the full column list by position. The columns left out
    // must keep their stored values, which ps_check confirms by comparing complete rows.
    std::vector<T_stuff_db_columndata> set = {all[1], all[4], all[6]};
    T_stuff_db_columndata where = all[0];
    // The result is exactly 0 because an update creates no insert id.
    EXPECT_EQ(run(sql_prep_update_simple, set, 3000, nullptr, &where), 0);
    ps_check(peer, rows);

    /* Delete every tenth device by its (id_device, num) pair; the server scans
     * the table for each row constructor, so the list stays short. */
    std::vector<T_devid> tenth;
    // 300 entries. The list indexes rows, which starts at 0, unlike the per-device table of the
    // previous test where index and device id are the same.
    for (T_devid d = 10; d <= 3000; d += 10)
        tenth.push_back((T_devid)(d - 1)); /* entry d-1 holds device d */
    // Both columns form the pair to match, so num must be the updated value already in the table
    // or nothing would be deleted.
    std::vector<T_stuff_db_columndata> pair = {all[0], all[1]};
    EXPECT_EQ(run(sql_prep_delete_where_in, pair, (unsigned)tenth.size(), tenth.data()), 0);
    // The 2700 remaining rows share their strings with rows, so kept is not freed.
    std::vector<PsRow> kept;
    for (const PsRow& r : rows)
        if (r.id_device % 10)
            kept.push_back(r);
    ps_check(peer, kept);
    ps_free(rows);
    ps_free(next);
}

TEST_F(Prepstuffer, FlatModeSetsOneValueOnTheListedRowsWithOneStatement) {
    std::vector<PsRow> rows = ps_rows(1000, 1, 0);
    ASSERT_GE(run(sql_prep_insert_simple, ps_columns(rows.data()), 1000), 0);
    std::vector<T_devid> list;
    // Devices 5, 10, up to 1000: 200 of the 1000 rows.
    for (T_devid d = 5; d <= 1000; d += 5)
        list.push_back(d);
    unsigned n = (unsigned)list.size();

    // The values cover a positive and a negative number, zero with and without the NULL flag, and
    // one beyond 32 bits.
    struct Case {
        T_valtype type;
        const char* column;
        int flags;
        long value; /* as the column's type */
        const char* want;
    } cases[] = {
        {TVT_NUM, "num", PSF_NONE, 77, "77"},
        {TVT_NUM, "num", PSF_NONE, -5, "-5"},
        {TVT_NUM, "num", PSF_ZERO_IS_NULL, 0, "NULL"},
        {TVT_NUM, "num", PSF_NONE, 0, "0"},
        {TVT_LONG, "lnum", PSF_NONE, 1L << 50, "1125899906842624"},
    };
    // The counter belongs to the session of db, so the difference taken after the loop shows how
    // often these runs prepared a statement.
    long prepared = session_status(db, "Com_stmt_prepare");
    for (const Case& c : cases) {
        long v = c.value;
        // The column points at num or v depending on the type, since an int and a long differ in
        // size on common 64-bit Linux builds. Both must outlive the run.
        int num = (int)c.value;
        T_stuff_db_columndata cols[2] = {
            ps_col(c.type, 0, c.column, c.type == TVT_NUM ? (void*)&num : (void*)&v, c.flags, 0),
            ps_col(TVT_NUM, 0, "id_device", nullptr),
        };
        ASSERT_EQ(
            run(sql_prep_update_flat_where_in, {cols[0], cols[1]}, n, list.data(), nullptr, 1), 0);
        std::string col = c.column;
        // The <=> operator also matches NULL with NULL; a plain = would never be true for the NULL
        // case. The count has to be all 200 listed rows.
        EXPECT_EQ(testdb_value(
                      peer, "SELECT COUNT(*) FROM prepstuffer_test_table WHERE id_device % 5 = 0 "
                            "AND " +
                                col + " <=> " + (strcmp(c.want, "NULL") ? c.want : "NULL")),
                  std::to_string(n))
            << c.column << "=" << c.want;
    }
    /* Values are bound: one statement per column, whatever the values. */
    EXPECT_EQ(session_status(db, "Com_stmt_prepare") - prepared, 2);

    // 0.25 has an exact binary form, so the equality test in the query is reliable.
    double real = 0.25;
    T_stuff_db_columndata fc[2] = {ps_col(TVT_FLO, 0, "flo", &real, 0, 0),
                                   ps_col(TVT_NUM, 0, "id_device", nullptr)};
    ASSERT_EQ(run(sql_prep_update_flat_where_in, {fc[0], fc[1]}, n, list.data(), nullptr, 1), 0);
    // The query does not restrict the devices, so writing the value to a row off the list would
    // raise the count above 200.
    EXPECT_EQ(testdb_value(peer, "SELECT COUNT(*) FROM prepstuffer_test_table WHERE flo = 0.25"),
              std::to_string(n));
    /* Rows off the list are untouched. */
    std::vector<PsRow> others;
    // The 800 rows not divisible by 5 borrow their strings from rows, so rows alone is freed.
    for (const PsRow& r : rows)
        if (r.id_device % 5)
            others.push_back(r);
    ps_check(peer, others, 0, "id_device % 5 <> 0");
    ps_free(rows);
}

// The start value 3000000000 is above 2147483647, so an insert id that passes through a signed
// 32-bit integer would come back wrong.
TEST_F(Prepstuffer, InsertIdBeyond31BitsAndSuccessResult) {
    ASSERT_TRUE(
        testdb_exec(peer, "ALTER TABLE prepstuffer_test_table AUTO_INCREMENT = 3000000000"));
    std::vector<PsRow> rows = ps_rows(10, 1, 0);
    std::vector<T_stuff_db_columndata> cols = ps_columns(rows.data());
    // For a batch the result is the id of its first row, not of its last.
    EXPECT_EQ(run(sql_prep_insert_simple, cols, 3), 3000000000L);
    long second = run(sql_prep_insert_simple, at(cols, 3), 3);
    // The expected id is read from the table instead of being computed as 3000000003, because the
    // server may leave gaps between batches.
    EXPECT_EQ(std::to_string(second),
              testdb_value(peer, "SELECT MIN(id) FROM prepstuffer_test_table WHERE id_device > 3"));
    int succ = 12345;
    // With a success value given, the caller gets that value in place of the insert id. Entries 6
    // and 7 go in here, which makes 8 rows for the update below.
    EXPECT_EQ(run(sql_prep_insert_simple, at(cols, 6), 2, nullptr, nullptr, 0, 0, 3, &succ), 12345);
    /* An update generates no id. */
    T_stuff_db_columndata where = cols[0];
    EXPECT_EQ(run(sql_prep_update_simple, {cols[1]}, 8, nullptr, &where), 0);
    ps_free(rows);
}

// Returns 0 when out holds the converted value and -1 to leave the input as it is. Refusing the 3
// lets one batch show both outcomes.
int times_ten(T_key_uids key, T_devid, const T_var_value* in, T_var_value* out, T_upd_source src) {
    if (key != KEY_TEMPER || src != US_AUTO || in->type != TVT_NUM || in->num == 3)
        return -1; /* not converted: the value stays */
    out->type = TVT_NUM;
    out->num = in->num * 10;
    return 0;
}

TEST_F(Prepstuffer, ConversionCallbackOnlyForFlaggedColumns) {
    std::vector<PsRow> rows = ps_rows(5, 1, 0);
    // num and sbool get the same values 1 to 5, so the input of the callback is known for both
    // columns.
    for (int i = 0; i < 5; i++)
        rows[i].num = rows[i].sbool = i + 1;
    std::vector<T_stuff_db_columndata> cols = ps_columns(rows.data());
    // Conversion takes both the flag and a key the callback accepts.
    cols[1].flags |= PSF_DATACONVERT;
    cols[1].key = KEY_TEMPER;
    cols[5].key = KEY_TEMPER; /* no flag: not converted */
    ASSERT_GE(run(sql_prep_insert_simple, cols, 5, nullptr, nullptr, 0, 0, 3, nullptr, nullptr,
                  times_ten),
              0);
    // The third row keeps its 3 because the callback declined it; a declined value is still
    // written and does not stop the batch.
    EXPECT_EQ(testdb_value(
                  peer, "SELECT GROUP_CONCAT(num ORDER BY id_device) FROM prepstuffer_test_table"),
              "10,20,3,40,50");
    ps_free(rows);
}

TEST_F(Prepstuffer, RefusedCallsNeverReachTheServer) {
    std::vector<PsRow> rows = ps_rows(4, 1, 0);
    std::vector<T_stuff_db_columndata> cols = ps_columns(rows.data());
    // Each variant is a copy with one property broken, so every refusal below has a single cause.
    std::vector<T_stuff_db_columndata> dbonly = cols;
    for (T_stuff_db_columndata& c : dbonly)
        c.flags |= PSF_FROMDB_ONLY;
    std::vector<T_stuff_db_columndata> far = cols;
    // One past the limit, the smallest offset that has to be refused.
    far[2].offset = PREPSTUFFER_MAX_OFFSET + 1;
    std::vector<T_stuff_db_columndata> noarray = cols;
    noarray[3].array_start = nullptr;
    T_stuff_db_columndata where = cols[0];
    T_devid list[] = {1, 2};

    long prepared = session_status(db, "Com_stmt_prepare");
    struct Case {
        const char* what;
        // got is filled while the array is being built, so all the calls have run before the first
        // comparison, and they all fall between the two readings of the prepare counter.
        long got, want;
    } cases[] = {
        {"no template", run(nullptr, cols, 4), QRV_EINVAL},
        {"no elements", run(sql_prep_insert_simple, cols, 0), QRV_EINVAL},
        {"no columns",
         db_prepstuffer(nullptr, "t", "1", db, sql_prep_insert_simple, 1, tt_ps, test_tables, 0,
                        cols.data(), nullptr, 4, nullptr, nullptr, 0, 0, 3, 0, nullptr),
         QRV_EINVAL},
        {"no connection",
         db_prepstuffer(nullptr, "t", "1", nullptr, sql_prep_insert_simple, 1, tt_ps, test_tables,
                        8, cols.data(), nullptr, 4, nullptr, nullptr, 0, 0, 3, 0, nullptr),
         QRV_EINVAL},
        {"all columns read-only", run(sql_prep_insert_simple, dbonly, 4), QRV_EINVDATA},
        {"offset too large", run(sql_prep_insert_simple, far, 4), QRV_ERTAPP},
        {"column without array", run(sql_prep_insert_simple, noarray, 4), QRV_EINVAL},
        {"update without where column", run(sql_prep_update_simple, {cols[1]}, 4), QRV_EINVAL},
        {"insert template in flat mode",
         run(sql_prep_insert_simple, {cols[1], cols[0]}, 2, list, nullptr, 1), QRV_EINVAL},
        {"flat mode without list",
         run(sql_prep_update_flat_where_in, {cols[1], cols[0]}, 2, nullptr, nullptr, 1),
         QRV_EINVAL},
        {"flat text value",
         run(sql_prep_update_flat_where_in, {cols[4], cols[0]}, 2, list, nullptr, 1), QRV_EINVAL},
        {"offset of the where column",
         [&] {
             // Changes a copy, because the shared where column must stay valid for other cases.
             T_stuff_db_columndata w = where;
             w.offset = 5000;
             return run(sql_prep_update_simple, {cols[1]}, 4, nullptr, &w);
         }(),
         QRV_ERTAPP},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // An unchanged counter shows that every one of these calls was turned down before a statement
    // was prepared.
    EXPECT_EQ(session_status(db, "Com_stmt_prepare"), prepared);

    /* A finished text whose placeholders do not match the columns is prepared
     * (the server counts them) but never executed with the wrong binding. */
    const char* two = "INSERT INTO prepstuffer_test_table (id_device, num) VALUES (?, ?)";
    // Three columns for two placeholders. The 1 near the end marks the text as finished, where the
    // template calls pass 0, and no table list is given.
    EXPECT_EQ(db_prepstuffer(nullptr, "t", "1", db, two, 0, nullptr, nullptr, 3, cols.data(),
                             nullptr, 4, nullptr, nullptr, 0, 0, 3, 1, nullptr),
              QRV_EINVAL);
    // The same text with the matching two columns works, so the earlier refusal came from the
    // count and not from the statement.
    EXPECT_GE(db_prepstuffer(nullptr, "t", "1", db, two, 0, nullptr, nullptr, 2, cols.data(),
                             nullptr, 4, nullptr, nullptr, 0, 0, 3, 1, nullptr),
              0);
    // Four rows, all from the second call; had the mismatched call stored anything, the count
    // would be higher.
    EXPECT_EQ(testdb_value(peer, "SELECT COUNT(*) FROM prepstuffer_test_table"), "4");
    ps_free(rows);
}

TEST_F(Prepstuffer, ValueOfNoTypeIsWrittenAsIntegerAfterAComplaint) {
    std::vector<PsRow> rows = ps_rows(3, 1, 0);
    std::vector<T_stuff_db_columndata> cols = ps_columns(rows.data());
    // Index 1 is num, an int in the row, so treating it as an integer gives the right value and
    // ps_check can expect unchanged rows.
    cols[1].valtype = TVT_NONE;
    ASSERT_GE(run(sql_prep_insert_simple, cols, 3), 0);
    ps_check(peer, rows);
    // One complaint for the batch, not one for each of the 3 rows.
    EXPECT_EQ(with("Unsupported valtype (0) when attempting to prepare query.").size(), 1u);
    ps_free(rows);
}

TEST_F(Prepstuffer, ReadOnlyColumnsAreLeftOut) {
    std::vector<PsRow> rows = ps_rows(20, 1, 0);
    std::vector<T_stuff_db_columndata> cols = ps_columns(rows.data());
    // A valid column in every respect except its name, which the table does not have. If it got
    // into the statement, the server would reject the insert.
    T_stuff_db_columndata ghost = cols[1];
    ghost.columnname = "no_such_column";
    ghost.flags = PSF_FROMDB_ONLY;
    // It is put in the middle so that leaving it out shifts the columns behind it; a binding that
    // kept the old positions would write values to the wrong columns.
    cols.insert(cols.begin() + 2, ghost);
    ASSERT_GE(run(sql_prep_insert_simple, cols, 20), 0);
    ps_check(peer, rows);
    ps_free(rows);
}

TEST_F(Prepstuffer, DebugDumpShowsValuesButMasksTokens) {
    quvlib_debug_area_set_level(QDA_DBQ, QDL_DEBUG);
    // The dump needs this item count as well as the debug level. 100 leaves ample room for 2 rows
    // of 4 columns. The variable is global and has to go back to 0 for later tests.
    dbg_db_datadump_items = 100;
    struct Dev {
        int id;
        const char* devid;
        const char* token;
        const char* cert;
    } devs[] = {
        {65001, "ZZZA", "0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"},
        {65002, "ZZZB", "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5", "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"}};
    T_stuff_db_columndata cols[4] = {
        ps_col(TVT_NUM, offsetof(Dev, id), "id_device", devs, 0, sizeof(Dev)),
        ps_col(TVT_STR, offsetof(Dev, devid), "devid", devs, 0, sizeof(Dev)),
        ps_col(TVT_STR, offsetof(Dev, token), "device_token", devs, 0, sizeof(Dev)),
        ps_col(TVT_STR, offsetof(Dev, cert), "cert_token", devs, 0, sizeof(Dev)),
    };
    const int tt_dev[] = {TT_DEVICES};
    EXPECT_GE(db_prepstuffer(nullptr, "t", "1", db, sql_prep_insert_simple, 1, tt_dev, test_tables,
                             4, cols, nullptr, 2, nullptr, nullptr, 0, 0, 1, 0, nullptr),
              0);
    // Masking concerns the log alone: the table must hold the real token.
    EXPECT_EQ(testdb_value(peer, "SELECT device_token FROM devices WHERE id_device = 65002"),
              devs[1].token);
    ASSERT_TRUE(testdb_exec(peer, "DELETE FROM devices WHERE id_device IN (65001, 65002)"));
    dbg_db_datadump_items = 0;

    // Column names, secret ones included, may appear in the logged statement; the values are
    // placeholders there.
    EXPECT_EQ(with("DB prep; Columns:4 [id_device,devid,device_token,cert_token], elements:2 "
                   "flat:0 Query: \"INSERT INTO devices (id_device,devid,device_token,cert_token) "
                   "VALUES (?,?,?,?)\"")
                  .size(),
              1u);
    std::vector<std::string> data = with("Data: ");
    ASSERT_EQ(data.size(), 1u);
    // Each value is followed by a slash and a number, row after row. The ordinary columns are
    // readable, while both token columns show *** in every row.
    EXPECT_NE(data[0].find(" 65001/0,\"ZZZA\"/-1, ***/-1, ***/-1, 65002/0,\"ZZZB\"/-1,"),
              std::string::npos)
        << data[0];
    // Searches the whole log, not just the dump line, so a secret in any other message would be
    // found too.
    for (const Dev& d : devs) {
        EXPECT_EQ(with(d.token).size(), 0u);
        EXPECT_EQ(with(d.cert).size(), 0u);
    }
}

TEST_F(Prepstuffer, DebugDumpOnlyWhenAskedFor) {
    quvlib_debug_area_set_level(QDA_DBQ, QDL_DEBUG);
    std::vector<PsRow> rows = ps_rows(3, 1, 0);
    ASSERT_GE(run(sql_prep_insert_simple, ps_columns(rows.data()), 3), 0);
    // The debug level alone gives the statement but no values. This relies on the item count being
    // 0, as the previous test leaves it.
    EXPECT_EQ(with("Data: [not requested]").size(), 1u);
    quvlib_debug_area_set_level(QDA_DBQ, QDL_INFO);
    // The same rows are sent again, so the insert-or-update template is used to avoid duplicate
    // key errors.
    ASSERT_GE(run(sql_prep_insert_ondupkey, ps_columns(rows.data()), 3), 0);
    // Still the one line from the first run: at info level the second run adds none.
    EXPECT_EQ(with("DB prep;").size(), 1u);
    ps_free(rows);
}

} // namespace
