/* dcl_store_test.cpp -- atoms, writer structures and their rings of stores,
 * collection into the processed buffer; eight writers against the real
 * manager thread. */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <vector>

#include "../../../lib/logfile.h"
#include "dcltest.h"
#include "registry.h"
#include "startflags.h"
#include "threads.h"

namespace {

T_dcl_atom dev_atom(T_dcl_id id) {
    return {id, DCL_CONTEXT_DEVICE, DCL_NATURE_REPORTED};
}


// Every test gets a registry rebuilt by dcl_fresh. No manager thread runs here: a test appends
// with dcl_logone and collects by hand, so it can look at the stores between the two steps.
class DclStore : public LogFileTest {
  protected:
    MYSQL* db = nullptr;
    void SetUp() override {
        LogFileTest::SetUp();
        // The tests match logged lines, and the atom dump is requested at QDL_WARN, so the level
        // has to let warnings through.
        debuglevels[QDAL_STATIS] = QDL_WARN;
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        dcl_fresh(db);
    }
    void TearDown() override {
        mysql_close(db);
        LogFileTest::TearDown();
    }
    // Takes the manager's part for one writer structure: dcl_process_structure runs with
    // items_lock held, because it appends to the shared dcl.proc.items. Returns the number of
    // records moved.
    static int collect(int token) {
        pthread_mutex_lock(&dcl.proc.items_lock);
        int n = dcl_process_structure(token);
        pthread_mutex_unlock(&dcl.proc.items_lock);
        return n;
    }
};

} // namespace

TEST_F(DclStore, AtomizeTable) {
    // In each row just one of key, stat and star carries a value, and the other two hold their
    // "none" constants. KEY_AGVER appears twice to show that the context decides too: it is an
    // atom for the agent but not for the device.
    const struct {
        T_key_uids key;
        T_stat_various stat;
        T_stat_target star;
        T_dcl_context context;
        T_dcl_id want;
    } cases[] = {
        {KEY_FWVER, SV_INVALID, STAR_NONE, DCL_CONTEXT_DEVICE, DCL_ATOM_FWVER},
        {KEY_TEMPER, SV_INVALID, STAR_NONE, DCL_CONTEXT_DEVICE, DCL_ATOM_TEMPERATURE},
        {KEY_ASIM, SV_INVALID, STAR_NONE, DCL_CONTEXT_DEVICE, DCL_ATOM_SELECTED_SIM},
        {KEY_SIGS, SV_INVALID, STAR_NONE, DCL_CONTEXT_DEVICE, DCL_ATOM_SIGSTR},
        {KEY_AGVER, SV_INVALID, STAR_NONE, DCL_CONTEXT_AGENT, DCL_ATOM_AGVER},
        {KEY_AGVER, SV_INVALID, STAR_NONE, DCL_CONTEXT_DEVICE, DCL_ATOM_NONE},
        {KEY_HOSTNAME, SV_INVALID, STAR_NONE, DCL_CONTEXT_DEVICE, DCL_ATOM_NONE},
        {KEY_NONE, SV_MEMAVAIL, STAR_NONE, DCL_CONTEXT_DEVICE, DCL_ATOM_MEMAVAIL},
        {KEY_NONE, SV_ROOTAVAIL, STAR_NONE, DCL_CONTEXT_DEVICE, DCL_ATOM_ROOTAVAIL},
        {KEY_NONE, SV_INVALID, STAR_REBOOTS, DCL_CONTEXT_DEVICE, DCL_ATOM_REBOOTS},
        {KEY_NONE, SV_INVALID, STAR_TEMP, DCL_CONTEXT_DEVICE, DCL_ATOM_NONE},
    };
    for (const auto& c : cases) {
        T_dcl_atom a{};
        EXPECT_EQ(dcl_param_atomize(&a, c.key, c.stat, c.star, DCL_NATURE_REPORTED, c.context),
                  c.want)
            << c.key << "/" << c.stat << "/" << c.star;
        if (c.want != DCL_ATOM_NONE) {
            EXPECT_EQ(a.id, c.want);
            EXPECT_EQ(a.context, c.context);
        }
    }
    // Three rows expect DCL_ATOM_NONE: KEY_AGVER for a device, KEY_HOSTNAME and STAR_TEMP. Each
    // logs the line once.
    EXPECT_EQ(with("DCL atomize: called with an invalid atom description.").size(), 3u);
    T_dcl_atom a{};
    EXPECT_EQ(dcl_param_atomize(&a, KEY_FWVER, SV_INVALID, STAR_NONE, DCL_NATURE_MAX,
                                DCL_CONTEXT_DEVICE),
              DCL_ATOM_NONE);
    EXPECT_EQ(with("called with invalid nature/context: 6/0").size(), 1u);
    // The id and the nature lie outside their enums and are printed as "invalid" beside their raw
    // numbers. The context is a real one, so its name shows that the fields are converted
    // separately.
    T_dcl_atom odd = {(T_dcl_id)12, DCL_CONTEXT_QUVEX, (T_dcl_nature)9};
    dcl_dump_atom(&odd, QDL_WARN);
    EXPECT_EQ(with("DCL atom dump: id/context/nature: 12/6/9    converted: invalid/server/invalid")
                  .size(),
              1u);
}

TEST_F(DclStore, RefusedRecords) {
    int token = dcl_register();
    ASSERT_GE(token, 0);
    T_devid dev = 3;
    EXPECT_EQ(dcl_logone(-1, DCL_SOURCE_DEVICE, 1, dev_atom(DCL_ATOM_TEMPERATURE), dcl_num(1), &dev,
                         nullptr, nullptr),
              QRV_EINVAL);
    EXPECT_EQ(dcl_logone(token, (T_dcl_source)4, 1, dev_atom(DCL_ATOM_TEMPERATURE), dcl_num(1), &dev,
                         nullptr, nullptr),
              QRV_EINVAL);
    EXPECT_EQ(with("DCL Logger request with invalid source 4.").size(), 1u);
    // The structure after the one just registered has a valid index but no owner, hence
    // QRV_ENOTREADY and not the QRV_EINVAL given for -1.
    EXPECT_EQ(dcl_logone(token + 1, DCL_SOURCE_DEVICE, 1, dev_atom(DCL_ATOM_TEMPERATURE), dcl_num(1),
                         &dev, nullptr, nullptr),
              QRV_ENOTREADY);
    EXPECT_EQ(with("DCL Logger request for unused structure").size(), 1u);
}

/* The 129th record lands in a second store; the first, once collected, is
 * free and the writer takes it again instead of a new one. */
TEST_F(DclStore, RingOfStoresIsReused) {
    int token = dcl_register();
    ASSERT_GE(token, 0);
    T_dcl_structure* s = &dcl.structures[token];
    T_dcl_itemstore* first = s->writer_actual;
    T_devid dev = 7;
    for (int i = 0; i < 129; i++)
        ASSERT_EQ(dcl_logone(token, DCL_SOURCE_DEVICE, 1, dev_atom(DCL_ATOM_SIGSTR), dcl_num(i), &dev,
                             nullptr, "x"),
                  0);
    T_dcl_itemstore* second = s->writer_actual;
    EXPECT_NE(second, first);
    EXPECT_EQ(first->status, DCL_ISTORE_FULL);
    EXPECT_EQ(second->used, 1);

    // Collecting drains both stores, 128 records and 1. The full one is released and the handler
    // moves on to the second, which stays in place because the writer is still filling it.
    EXPECT_EQ(collect(token), 129);
    EXPECT_EQ(first->status, DCL_ISTORE_FREE);
    EXPECT_EQ(s->handler_actual, second);
    // These 127 records take the second store from 1 used element to 128. The writer already
    // points at the first store afterwards, so the change of store happens when one fills up, not
    // when the next record arrives.
    for (int i = 129; i < 256; i++)
        ASSERT_EQ(dcl_logone(token, DCL_SOURCE_DEVICE, 1, dev_atom(DCL_ATOM_SIGSTR), dcl_num(i), &dev,
                             nullptr, nullptr),
                  0);
    EXPECT_EQ(s->writer_actual, first) << "the freed store is taken again";
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->next, first);
    EXPECT_EQ(collect(token), 127);
    // The processed buffer grows over both collections, 129 + 127 = 256, and keeps the order of
    // writing across the change of store. That is why index and value agree throughout.
    ASSERT_EQ(dcl.proc.taken, 256);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(dcl.proc.items[i].content.value.num, i);
    EXPECT_STREQ(dcl.proc.items[128].txtvalue, "128");
    EXPECT_STREQ(dcl.proc.items[0].content.etxt, "x");
}

TEST_F(DclStore, ValueTexts) {
    int token = dcl_register();
    ASSERT_GE(token, 0);
    // One value for each type. The long does not fit 32 bits, the unsigned one exceeds the signed
    // 64-bit range, and the boolean 7 must come out as "1".
    T_var_value v[7] = {};
    v[0].type = TVT_NUM, v[0].num = -5;
    v[1].type = TVT_LONG, v[1].lnum = -5000000000L;
    v[2].type = TVT_ULONG, v[2].bnum = 18000000000000000000UL;
    v[3].type = TVT_FLO, v[3].real = 2.345;
    v[4].type = TVT_SBOOL, v[4].num = 7;
    // The two-byte character takes bytes 254 and 255, counted from 0. A cut after 255 bytes would
    // keep half of it, so the text has to end after the 254 letters.
    std::string longtext = std::string(254, 'a') + "\xc3\xa9" + "tail";
    v[5].type = TVT_STR, v[5].str = (char*)longtext.c_str(), v[5].flags = VFLAG_STATIC;
    v[6].type = TVT_NONE;
    T_devid dev = 2;
    for (const T_var_value& x : v)
        ASSERT_EQ(dcl_logone(token, DCL_SOURCE_DEVICE, 1, dev_atom(DCL_ATOM_MEMAVAIL), x, &dev,
                             nullptr, nullptr),
                  0);
    EXPECT_EQ(collect(token), 7);
    ASSERT_EQ(dcl.proc.taken, 7) << "a record without a value is still counted";
    // The nullptr stands for the long text, which the loop skips and the check after it compares.
    // The empty string belongs to the value of type TVT_NONE.
    const char* want[] = {"-5",  "-5000000000", "18000000000000000000", "2.35", "1",
                          nullptr, ""};
    for (int i = 0; i < 7; i++) {
        if (want[i]) {
            EXPECT_STREQ(dcl.proc.items[i].txtvalue, want[i]) << i;
        }
    }
    EXPECT_EQ(std::string(dcl.proc.items[5].txtvalue), std::string(254, 'a'))
        << "the cut does not split a character";
    EXPECT_NE(dcl.proc.items[5].content.value.str, longtext.c_str()) << "the record owns a copy";

    /* A device text that reaches the log without the value store (a
     * firmware line) is made well-formed: the server would refuse its row. */
    T_var_value bad{};
    // 0xff cannot start a character and becomes one replacement character. 0xc3 announces a second
    // byte, but 0x28 is a plain "(", so 0xc3 is replaced as well and the bracket survives.
    bad.type = TVT_STR, bad.str = (char*)"fw \xff\xc3\x28", bad.flags = VFLAG_STATIC;
    ASSERT_EQ(dcl_logone(token, DCL_SOURCE_DEVICE, 1, dev_atom(DCL_ATOM_MEMAVAIL), bad, &dev,
                         nullptr, "eth\xfe"),
              0);
    EXPECT_EQ(collect(token), 1);
    ASSERT_EQ(dcl.proc.taken, 8);
    EXPECT_STREQ(dcl.proc.items[7].txtvalue, "fw \xef\xbf\xbd\xef\xbf\xbd(");
    EXPECT_STREQ(dcl.proc.items[7].content.etxt, "eth\xef\xbf\xbd");
}

namespace {

// The argument of one writer thread. Each writer has a token of its own, so no two threads append
// to the same structure.
struct Writer {
    int n;
    int token;
    pthread_t thread;
};

// Writes the records "w<n>-0" to "w<n>-9999" and returns nullptr, or a non-null pointer at the
// first refusal. The text buffer is filled anew in each round, so the test also depends on the
// record keeping its own copy.
void* write_records(void* arg) {
    Writer* w = (Writer*)arg;
    T_devid dev = (T_devid)(w->n + 1);
    for (int i = 0; i < 10000; i++) {
        char text[32];
        snprintf(text, sizeof text, "w%d-%d", w->n, i);
        T_var_value v{};
        v.type = TVT_STR;
        v.str = text;
        uint16_t eid = (uint16_t)(i % 60000);
        if (dcl_logone(w->token, DCL_SOURCE_DEVICE, 1, dev_atom(DCL_ATOM_SELECTED_SIM), v, &dev,
                       &eid, text) != 0)
            return (void*)1;
        /* Spread over several of the manager's ticks. */
        if (i % 1000 == 999)
            usleep(150000);
    }
    return nullptr;
}

} // namespace

/* Eight writers append while the manager thread collects and exports to the
 * file; the final run flushes the rest. Every record arrives once, each
 * writer's in its order. */
TEST(DclManager, EightWritersAgainstTheManager) {
    // Comes before quvlib_init because the constructor writes the test configuration and points
    // TAVIKPATH at it.
    DclConfig conf;
    ASSERT_EQ(quvlib_init(nullptr, nullptr, 1, 1, 0, 0, 1, 1, 300), 0);
    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    dcl_fresh(db);
    TempDir out;
    std::string file = out.path + "/dcl.log";
    // dcl keeps a bare pointer into the string, so file has to live until the pointer is cleared
    // at the end of the test.
    dcl.logfile = file.c_str();
    dcl.skip_dcl_file = 0;
    dcl.skip_dcl_stream = 1;
    dcl.skip_dcl_db = 1;
    // Set after dcl_fresh, which clears all channel bits and loads them again from the table.
    dcl_id_logcfg[DCL_ATOM_SELECTED_SIM] = DCL_FILE_EXPORT;

    T_thread_info ti{};
    ti.type = TT_NONE;
    dcl_thread = &ti;
    // No daemon start-up runs in this test, so the init flags up to and including INIT_ALLGREEN
    // are raised by hand before the manager starts.
    for (int f = 0; f <= INIT_ALLGREEN; f++)
        initcounter_add(f);
    ASSERT_EQ(pthread_create(&ti.thread, nullptr, dcl_manager, &ti), 0);

    Writer w[8];
    // All tokens are taken on this thread before the first writer starts, so registration itself
    // is not part of the race.
    for (int i = 0; i < 8; i++) {
        w[i].n = i;
        w[i].token = dcl_register();
        ASSERT_GE(w[i].token, 0);
    }
    for (Writer& x : w)
        ASSERT_EQ(pthread_create(&x.thread, nullptr, write_records, &x), 0);
    for (Writer& x : w) {
        void* r = nullptr;
        pthread_join(x.thread, &r);
        EXPECT_EQ(r, nullptr);
    }
    // The order matters: the writers have been joined, so nothing is appended any more, then the
    // manager stops, and dcl_end exports what it had not yet collected. Ending earlier could leave
    // records out of the file.
    signal_thread_direct(&ti, STT_TERMINATE, 1);
    pthread_join(ti.thread, nullptr);
    EXPECT_EQ(dcl_end(nullptr, nullptr, db), 0);
    EXPECT_EQ(dcl.initialized, 0);

    std::istringstream in(read_file(file));
    std::vector<int> next(8, 0);
    int lines = 0;
    for (std::string l; std::getline(in, l); lines++) {
        // The same text went in as value and as extra text, so the search runs from the end of the
        // line and takes the last match.
        size_t p = l.rfind(": w");
        ASSERT_NE(p, std::string::npos) << l;
        int wn = -1, seq = -1;
        ASSERT_EQ(sscanf(l.c_str() + p, ": w%d-%d", &wn, &seq), 2) << l;
        ASSERT_TRUE(wn >= 0 && wn < 8) << l;
        // next[wn] is the number due from this writer. After w3-41 its next line must be w3-42, so
        // a lost, doubled or swapped record stops the test at the first wrong line.
        ASSERT_EQ(seq, next[wn]) << "writer " << wn << " out of order: " << l;
        next[wn]++;
    }
    EXPECT_EQ(lines, 80000);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(next[i], 10000) << i;
    dcl.initialized = 1; /* let dcl_fresh free what is left */
    dcl_fresh(db);
    mysql_close(db);
    dcl.logfile = nullptr;
}

/* Last: the structures stay taken for the life of the process. */
TEST_F(DclStore, SixtyFifthRegistrationIsRefused) {
    int taken = 0;
    // Registers until the first refusal. The count is checked only against the upper bound, and
    // the extra call shows that the refusal is QRV_EFULL and stays so.
    while (dcl_register() >= 0)
        taken++;
    EXPECT_LE(taken, DCL_STRUCTURES);
    EXPECT_EQ(dcl_register(), QRV_EFULL);
}
