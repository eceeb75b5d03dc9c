/* syncstatus_test.cpp -- the device sync-status machine as a table of
 * (state, action, verdict, kinds, out-of-sync bits, marks, files on disk)
 * -> (result, state, out-of-sync bits, marks, files left), covering every
 * transition, plus the lines it logs. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "../../../lib/logfile.h"
#include "config.h"
#include "datafiles.h"
#include "devices.h"
#include "syncstatus.h"

namespace {

/* Marks of a device, compactly. */
enum : int {
    // Each mark is one power of two, so a single int column in the table can hold a set of them:
    // DP | CE | FF is 7. DP and CE live in the device's flags, while FF lives in its update flags.
    // This is why set_device() and marks_now() touch two arrays.
    DP = 1, /* DATA_PRESENT */
    CE = 2, /* CFG_EXPORT */
    FF = 4, /* the KEY_CFGUPD bit of ff_exporter */
};
/* Persistent files of a device. */
enum : int {
    // Bit i stands for file_kinds[i]. The two lists must keep the same order, because set_device()
    // and files_now() turn an index into a bit with 1 << i.
    F_DATA = 1,   /* DATAF_DATA */
    F_CFGEXP = 2, /* DATAF_CFGEXPORT */
    F_BACKUP = 4, /* DATAF_BACKUP, the device's own archive: never removed here */
};

constexpr T_devid DEV = 291; /* "ABCD" */
// Keys count from 1, so key k owns bit k - 1.
constexpr uint32_t CFGUPD_BIT = 1u << (KEY_CFGUPD - 1);

const T_datafiletype file_kinds[] = {DATAF_DATA, DATAF_CFGEXPORT, DATAF_BACKUP};

} // namespace

class SyncStatus : public LogFileTest {
  protected:
    // Prepares the configuration and directories that path() and write_file() depend on. A failed
    // ASSERT in here makes gtest skip the test body, so no case runs on a half-loaded
    // configuration.
    void SetUp() override {
        LogFileTest::SetUp();
        debuglevels[QDAL_DEVSYNC] = QDL_SUPERDEBUG;
        g_config_legacy_read = 1;
        for (std::string line :
             {"SRVDIR_SRV=" + dir.path + "/srv", std::string("SFN_DATA=data.txt"),
              std::string("FN_BACKARCH=cfgbackup.tgz"), std::string("FN_CFGMERGE=cfgmerge.txt")})
            ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, line.c_str()), 0);
        // One directory level per letter of the device name. The directories must exist before
        // set_device() writes a file for a row.
        std::filesystem::create_directories(dir.path + "/srv/A/B/C/D");
    }
    // The device arrays are global and outlive the test, so the slot is emptied here. In d_devices
    // just the two fields written by set_device() are put back.
    void TearDown() override {
        a_devices[DEV] = T_device{};
        d_devices[DEV].sync_status = SS_NONE;
        d_devices[DEV].oosi = 0;
        a_upflags[DEV] = T_update_flags{};
        LogFileTest::TearDown();
    }

    // datafilename() hands over an allocated string. It is copied and then released with
    // quvlib_free(), so callers have nothing to free.
    static std::string path(T_datafiletype kind) {
        char* p = datafilename("ABCD", 1, kind);
        std::string s = p;
        quvlib_free(p, nullptr);
        return s;
    }
    // Puts the slot into an exact starting point by writing the fields directly, without going
    // through the state machine. The whole flags word is overwritten, so nothing from the previous
    // row survives, and POS_USED is set because an unused slot is refused.
    static void set_device(int state, int oosi, int marks, int files) {
        a_devices[DEV].flags = (uint16_t)(POS_USED | ((marks & DP) ? DATA_PRESENT : 0) |
                                          ((marks & CE) ? CFG_EXPORT : 0));
        a_upflags[DEV].ff_exporter = (marks & FF) ? CFGUPD_BIT : 0;
        // The cast lets a row start from a state outside the enumeration, such as X or SS_MAX.
        d_devices[DEV].sync_status = (T_sync_status)state;
        d_devices[DEV].oosi = (uint8_t)oosi;
        for (int i = 0; i < 3; i++) {
            // Removing comes first, so a file left by the previous row cannot be counted for this
            // one. A file that does not exist is no error here. With files = 5 the data and backup
            // files are written and the export file stays absent.
            std::filesystem::remove(path(file_kinds[i]));
            if (files & (1 << i))
                write_file(path(file_kinds[i]), "x");
        }
    }
    // Reads back what set_device() wrote, in the same compact form. FF is tested through its mask,
    // so other bits of ff_exporter do not influence the comparison.
    static int marks_now() {
        return ((a_devices[DEV].flags & DATA_PRESENT) ? DP : 0) |
               ((a_devices[DEV].flags & CFG_EXPORT) ? CE : 0) |
               ((a_upflags[DEV].ff_exporter & CFGUPD_BIT) ? FF : 0);
    }
    // Builds the same bit set as the files columns by looking at the disk, so a removal is checked
    // by its effect and not by a return value.
    static int files_now() {
        int f = 0;
        for (int i = 0; i < 3; i++)
            if (std::filesystem::exists(path(file_kinds[i])))
                f |= 1 << i;
        return f;
    }
};

TEST_F(SyncStatus, EveryTransition) {
    const int X = 9; /* a value outside its enumeration */
    // The columns are plain ints so that a row can hold values outside the enumerations. Columns
    // up to files are the input, the rest is what must be found after one call.
    const struct {
        int state;
        // Action, verdict and kinds. The kinds form a bit set: 1 is data, 2 is configuration, 3 is
        // both, with the same meaning in oosi. From SS_NONE, a database read with SD_NOSYNC and
        // kinds 1 gives oosi 1 and DP, while SD_NOSYNC_YET with kinds 3 gives oosi 3 and all three
        // marks.
        int sa, sd, et;
        // Bits raised earlier matter as well. In SS_TBS with oosi 3, a device agreeing on kind 1
        // clears just that bit: oosi becomes 2 and the state stays SS_TBS. A device refusing kind
        // 1 leads to SS_ERR when oosi is 1, but changes nothing when oosi is 2, since that kind
        // was not pending.
        int oosi, marks, files;
        int result; /* SS_MAX: not handled, nothing changes */
        // DP and CE are dropped on database agreement together with their file: in SS_TBS with
        // oosi 1, DP goes when F_DATA was on disk and stays when no file was there. FF goes on
        // configuration agreement even without a file, as in the SS_TBS row that turns CE | FF
        // into CE.
        int state_after, oosi_after, marks_after, files_after;
    } cases[] = {
        /* SS_NONE */
        {SS_NONE, SA_NEWDEV, SD_NOSYNC, 3, 0, 0, 0, SS_REG, SS_REG, 0, 0, 0},
        {SS_NONE, SA_DBREAD, SD_SYNC, 1, 0, 0, 0, SS_SYNC, SS_SYNC, 0, 0, 0},
        {SS_NONE, SA_DBREAD, SD_NOSYNC, 1, 0, 0, 0, SS_TBS, SS_TBS, 1, DP, 0},
        {SS_NONE, SA_DBREAD, SD_NOSYNC_YET, 3, 0, 0, 0, SS_TBS, SS_TBS, 3, DP | CE | FF, 0},
        {SS_NONE, SA_DBREAD, SD_UNKW, 1, 0, 0, 0, SS_REG, SS_REG, 0, 0, 0},
        {SS_NONE, SA_DBREAD, X, 1, 0, 0, 0, SS_MAX, SS_NONE, 0, 0, 0},
        {SS_NONE, SA_STATCHECK, SD_UNKW, 3, 0, 0, 0, SS_NONE, SS_NONE, 0, 0, 0},
        {SS_NONE, SA_DEVUPD, SD_SYNC, 1, 0, 0, 0, SS_MAX, SS_NONE, 0, 0, 0},
        {SS_NONE, SA_DBCFG, SD_NOSYNC, 2, 0, 0, 0, SS_MAX, SS_NONE, 0, 0, 0},
        {SS_NONE, X, SD_SYNC, 1, 0, 0, 0, SS_MAX, SS_NONE, 0, 0, 0},
        /* SS_REG: the first verdict decides, raising every kind out of sync */
        {SS_REG, SA_DEVUPD, SD_SYNC, 1, 0, 0, 0, SS_SYNC, SS_SYNC, 0, 0, 0},
        {SS_REG, SA_DBCFG, SD_NOSYNC, 2, 0, 0, 0, SS_TBS, SS_TBS, 2, CE | FF, 0},
        {SS_REG, SA_DBUPD, SD_UNKW, 1, 0, 0, 0, SS_TBS, SS_TBS, 1, DP, 0},
        {SS_REG, SA_DEVCFG, SD_NOSYNC_YET, 1, 2, 0, 0, SS_TBS, SS_TBS, 3, DP | CE | FF, 0},
        {SS_REG, SA_DEVUPD, X, 1, 0, 0, 0, SS_MAX, SS_REG, 0, 0, 0},
        {SS_REG, SA_STATCHECK, SD_SYNC, 3, 0, 0, 0, SS_REG, SS_REG, 0, 0, 0},
        {SS_REG, SA_NEWDEV, SD_SYNC, 3, 0, 0, 0, SS_MAX, SS_REG, 0, 0, 0},
        {SS_REG, SA_DBREAD, SD_SYNC, 1, 0, 0, 0, SS_MAX, SS_REG, 0, 0, 0},
        {SS_REG, X, SD_SYNC, 1, 0, 0, 0, SS_MAX, SS_REG, 0, 0, 0},
        /* SS_PEND: whatever comes, even an unknown action */
        {SS_PEND, X, X, 0, 0, 0, 0, SS_ERR, SS_ERR, 0, 0, 0},
        {SS_PEND, SA_STATCHECK, SD_SYNC, 1, 1, DP, 0, SS_ERR, SS_ERR, 1, DP, 0},
        /* SS_SYNC: disagreement raises the selected kinds only */
        {SS_SYNC, SA_DBUPD, SD_SYNC, 1, 0, 0, 0, SS_SYNC, SS_SYNC, 0, 0, 0},
        {SS_SYNC, SA_DEVUPD, SD_NOSYNC, 1, 0, 0, 0, SS_TBS, SS_TBS, 1, DP, 0},
        {SS_SYNC, SA_DBCFG, SD_NOSYNC_YET, 2, 0, 0, 0, SS_TBS, SS_TBS, 2, CE | FF, 0},
        {SS_SYNC, SA_DBUPD, SD_NOSYNC, 1, 2, 0, 0, SS_TBS, SS_TBS, 3, DP, 0},
        {SS_SYNC, SA_DEVUPD, SD_UNKW, 1, 0, 0, 0, SS_MAX, SS_SYNC, 0, 0, 0},
        {SS_SYNC, SA_DEVCFG, X, 2, 0, 0, 0, SS_MAX, SS_SYNC, 0, 0, 0},
        {SS_SYNC, SA_STATCHECK, SD_UNKW, 3, 0, 0, 0, SS_SYNC, SS_SYNC, 0, 0, 0},
        {SS_SYNC, SA_DBREAD, SD_SYNC, 1, 0, 0, 0, SS_MAX, SS_SYNC, 0, 0, 0},
        {SS_SYNC, SA_NEWDEV, SD_SYNC, 3, 0, 0, 0, SS_MAX, SS_SYNC, 0, 0, 0},
        /* SS_TBS, device reports */
        {SS_TBS, SA_DEVUPD, SD_SYNC, 1, 3, DP | CE | FF, 0, SS_TBS, SS_TBS, 2, DP | CE | FF, 0},
        {SS_TBS, SA_DEVCFG, SD_SYNC, 2, 2, CE | FF, 0, SS_SYNC, SS_SYNC, 0, CE, 0},
        {SS_TBS, SA_DEVUPD, SD_NOSYNC, 1, 1, 0, 0, SS_ERR, SS_ERR, 1, DP, 0},
        {SS_TBS, SA_DEVUPD, SD_NOSYNC, 1, 2, 0, 0, SS_TBS, SS_TBS, 2, 0, 0},
        {SS_TBS, SA_DEVCFG, SD_NOSYNC, 2, 3, 0, 0, SS_ERR, SS_ERR, 3, CE | FF, 0},
        {SS_TBS, SA_DEVUPD, SD_NOSYNC_YET, 1, 1, 0, 0, SS_TBS, SS_TBS, 1, DP, 0},
        {SS_TBS, SA_DEVUPD, SD_UNKW, 1, 1, 0, 0, SS_MAX, SS_TBS, 1, 0, 0},
        /* SS_TBS, database: agreement drops the stale export files */
        {SS_TBS, SA_DBUPD, SD_SYNC, 1, 1, DP, 0, SS_SYNC, SS_SYNC, 0, DP, 0},
        {SS_TBS, SA_DBUPD, SD_SYNC, 1, 1, DP, F_DATA | F_CFGEXP, SS_SYNC, SS_SYNC, 0, 0, F_CFGEXP},
        {SS_TBS, SA_DBCFG, SD_SYNC, 2, 2, CE | FF, F_CFGEXP | F_BACKUP, SS_SYNC, SS_SYNC, 0, 0,
         F_BACKUP},
        {SS_TBS, SA_DBCFG, SD_SYNC, 2, 3, CE | FF, F_DATA, SS_TBS, SS_TBS, 1, CE, F_DATA},
        {SS_TBS, SA_DBUPD, SD_NOSYNC, 2, 1, 0, 0, SS_TBS, SS_TBS, 3, CE | FF, 0},
        {SS_TBS, SA_DBCFG, SD_NOSYNC_YET, 1, 2, 0, 0, SS_TBS, SS_TBS, 3, DP, 0},
        {SS_TBS, SA_DBUPD, SD_UNKW, 1, 1, 0, F_DATA, SS_MAX, SS_TBS, 1, 0, F_DATA},
        {SS_TBS, SA_STATCHECK, SD_UNKW, 3, 1, 0, 0, SS_TBS, SS_TBS, 1, 0, 0},
        {SS_TBS, SA_DBREAD, SD_SYNC, 1, 1, 0, 0, SS_MAX, SS_TBS, 1, 0, 0},
        {SS_TBS, SA_NEWDEV, SD_SYNC, 1, 1, 0, 0, SS_MAX, SS_TBS, 1, 0, 0},
        /* SS_ERR: left only through a device report that agrees */
        {SS_ERR, SA_DEVUPD, SD_SYNC, 1, 1, DP, 0, SS_SYNC, SS_SYNC, 0, DP, 0},
        {SS_ERR, SA_DEVUPD, SD_SYNC, 1, 3, 0, 0, SS_ERR, SS_ERR, 2, 0, 0},
        {SS_ERR, SA_DEVCFG, SD_NOSYNC, 2, 2, 0, 0, SS_ERR, SS_ERR, 2, CE | FF, 0},
        {SS_ERR, SA_DEVUPD, SD_NOSYNC_YET, 1, 1, 0, 0, SS_ERR, SS_ERR, 1, DP, 0},
        {SS_ERR, SA_DEVUPD, SD_UNKW, 1, 1, 0, 0, SS_MAX, SS_ERR, 1, 0, 0},
        {SS_ERR, SA_DBCFG, SD_SYNC, 2, 2, CE, F_CFGEXP, SS_ERR, SS_ERR, 2, CE, F_CFGEXP},
        {SS_ERR, SA_DBUPD, SD_NOSYNC, 1, 1, 0, 0, SS_ERR, SS_ERR, 1, 0, 0},
        {SS_ERR, SA_STATCHECK, SD_SYNC, 3, 1, 0, 0, SS_ERR, SS_ERR, 1, 0, 0},
        {SS_ERR, SA_DBREAD, SD_SYNC, 1, 1, 0, 0, SS_MAX, SS_ERR, 1, 0, 0},
        {SS_ERR, SA_NEWDEV, SD_SYNC, 1, 1, 0, 0, SS_MAX, SS_ERR, 1, 0, 0},
        /* a state outside the machine */
        {X, SA_DEVUPD, SD_SYNC, 1, 1, DP, 0, SS_MAX, X, 1, DP, 0},
        {SS_MAX, SA_DBUPD, SD_SYNC, 1, 0, 0, 0, SS_MAX, SS_MAX, 0, 0, 0},
    };
    // Counts rows from 0 in table order, so a failure message leads straight to its row.
    int row = 0;
    // All rows use the same slot, and set_device() makes each independent of the one before, so
    // rows can be added or moved freely.
    for (const auto& c : cases) {
        set_device(c.state, c.oosi, c.marks, c.files);
        T_sync_status r =
            sync_status_process(DEV, (T_sync_action)c.sa, (T_sync_data)c.sd, "test", c.et);
        // The trace lasts until the end of this iteration and is attached to the checks below. The
        // call above makes no check itself, so it may come first.
        SCOPED_TRACE("row " + std::to_string(row++) + ": state " + std::to_string(c.state) +
                     " action " + std::to_string(c.sa) + " verdict " + std::to_string(c.sd));
        // EXPECT rather than ASSERT, so that one wrong row still lets the remaining ones run.
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(d_devices[DEV].sync_status, c.state_after);
        EXPECT_EQ(d_devices[DEV].oosi, c.oosi_after);
        EXPECT_EQ(marks_now(), c.marks_after);
        EXPECT_EQ(files_now(), c.files_after);
    }
}

// The setup is one that a used slot would leave for SS_SYNC, losing its data file. With POS_USED
// cleared, the call must return SS_MAX and leave state, bits and file as they were.
TEST_F(SyncStatus, UnusedSlotIsLeftAlone) {
    set_device(SS_TBS, 1, DP, F_DATA);
    // Clears one bit and keeps DATA_PRESENT. The cast is there because ~ yields an int.
    a_devices[DEV].flags &= (uint16_t)~POS_USED;
    EXPECT_EQ(sync_status_process(DEV, SA_DBUPD, SD_SYNC, nullptr, 1), SS_MAX);
    EXPECT_EQ(d_devices[DEV].sync_status, SS_TBS);
    EXPECT_EQ(d_devices[DEV].oosi, 1);
    EXPECT_EQ(files_now(), F_DATA);
    // Both ends of the 16-bit range are refused too, even for SA_NEWDEV, the action that registers
    // a used slot in SS_NONE.
    for (int dev : {0, 65535})
        EXPECT_EQ(sync_status_process((T_devid)dev, SA_NEWDEV, SD_UNKW, nullptr, 3), SS_MAX);
}

// Makes three calls, each from its own starting state, and then searches the log they share. The
// counts of 1 therefore also prove that the other two calls did not write the same line.
TEST_F(SyncStatus, LinesOfTheLog) {
    set_device(SS_TBS, 1, 0, 0);
    // Kind 1 is already pending, so the refusal moves the device from SS_TBS to SS_ERR. It raises
    // DP but not FF, which keeps the exporter line below down to one.
    sync_status_process(DEV, SA_DEVUPD, SD_NOSYNC, "push", 1);
    set_device(SS_SYNC, 0, 0, 0);
    // SS_SYNC does not handle a database read, so this gives the "unhandled" line and no status
    // change.
    sync_status_process(DEV, SA_DBREAD, SD_SYNC, nullptr, 1);
    set_device(SS_REG, 0, 0, 0);
    // A null source must be logged as n/a. Kind 2 also raises the exporter bit, which has its own
    // line.
    sync_status_process(DEV, SA_DBCFG, SD_NOSYNC, nullptr, 2);

    EXPECT_EQ(with("device refusing sync data. [291:ABCD]").size(), 1u);
    EXPECT_EQ(
        with("changing device status from 4/SS_TBS to 5/SS_ERR, source: push [291:ABCD]").size(),
        1u);
    // The numbers are those of SA_DBREAD and SS_SYNC, so reordering either enumeration breaks this
    // text.
    EXPECT_EQ(with("unhandled status action 1 in state 3. [291:ABCD]").size(), 1u);
    EXPECT_EQ(with("changing device status from 1/SS_REG to 4/SS_TBS, source: n/a").size(), 1u);
    EXPECT_EQ(with("sync_status_process: setting FF exporter flag: 10. [291:ABCD]").size(), 1u);
    // Just the first call starts in state 4. The third one ends there but starts in 1, so it does
    // not count.
    EXPECT_EQ(with("Processing sync status, current is 4/").size(), 1u);
}
