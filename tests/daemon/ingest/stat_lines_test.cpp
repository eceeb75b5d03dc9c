/* stat_lines_test.cpp -- the line handlers of the system, module, mobile
 * WAN and mobile subsections on one device slot: the frame's checks, what
 * each line appends, exact comparisons with the held values, and the SIM
 * card registry. */
#include "stattest.h"

// Drives the four line handlers one line at a time through StatDev::call() and checks the return
// code, the item appended, the log and the held values they were compared with. The rows of a
// table share one device slot and one item vector, which grows across calls until drop() empties
// it. ICCID lines are the exception: they leave the vector alone and are checked in the SIM card
// registry, where the later rows build on the cards made by the earlier ones.
enum { ROW_SYS = 3, ROW_MWAN = 4, ROW_MODULE = 5, ROW_MOBILE = 6 };

class StatLines : public StatDev {};

// A line can end in four ways here: an item, a refusal with an error, a label that is known but
// not used (QRV_ENOTIMPLEMENTED), or a value that changes nothing (QRV_ENOTUNIQUE). An empty
// product name and "Unassigned" with no address held belong to the last group.
TEST_F(StatLines, FrameAndDispatch) {
    const struct {
        T_convhandler_fn* h;
        int row;
        // The family decides how a value is read. For DEVT_TELTO the temperature is in tenths and
        // rounds half up: 415 gives 42 and 405 gives 41, where rounding halves to even would give
        // 40. DEVT_CONEL keeps 415 as it is.
        T_devtype family;
        const char* line;
        int rv;
        // Compared as text from last(), so a real number shows six decimals: 12.5 V becomes
        // "12.500000". A model name appears as its number in the name table; both spellings of the
        // label yield 1 because the second finds the name the first one entered.
        const char* item; /* the item appended, "" none */
    } cases[] = {
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Serial Number: AB12-34", 0, "KEY_SERNO=AB12"},
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Supply Voltage: 12.5 V", 0, "KEY_VOLTAGE=12.500000"},
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Temperature: 415", 0, "KEY_TEMPER=415"},
        {phel_stat_sys, ROW_SYS, DEVT_TELTO, "Temperature: 415", 0, "KEY_TEMPER=42"},
        {phel_stat_sys, ROW_SYS, DEVT_TELTO, "Temperature: 405", 0, "KEY_TEMPER=41"},
        {phel_stat_sys, ROW_SYS, DEVT_TELTO, "Temperature: 1e300", QRV_EINVDATA, ""},
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Product name: ZT 4000", 0, "KEY_MODELNAME=1"},
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Product Name: ZT 4000", 0, "KEY_MODELNAME=1"},
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Product type: x", QRV_ENOTUNIQUE, ""},
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Product name:", QRV_ENOTUNIQUE, ""},
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Sxrial: 1", QRV_EPARSE, ""},
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Serial: 1", QRV_ENOTIMPLEMENTED, ""},
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Hardware: 1", QRV_ENOTIMPLEMENTED, ""},
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Xylophone: 1", QRV_EPARSE, ""},
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Serial Number 5", QRV_EPARSE, ""},
        {phel_stat_sys, ROW_SYS, DEVT_CONEL, "Fir", QRV_EINVDATA, ""},
        {phel_stat_sys, ROW_SYS, DEVT_LINUX, "Serial Number: 5", QRV_EDATATYPE, ""},
        {phel_stat_module, ROW_MODULE, DEVT_CONEL, "IMEI: 35", QRV_ENOTIMPLEMENTED, ""},
        {phel_stat_module, ROW_MODULE, DEVT_CONEL, "Xmodule: 1", QRV_EPARSE, ""},
        {phel_stat_module, ROW_MODULE, DEVT_CONEL, "Model: x", QRV_ENOTIMPLEMENTED, ""},
        {phel_stat_mwan, ROW_MWAN, DEVT_CONEL, "SIM: 2 (ext)", 0, "KEY_ASIM=2"},
        {phel_stat_mwan, ROW_MWAN, DEVT_CONEL, "SIx: 2", QRV_EPARSE, ""},
        {phel_stat_mwan, ROW_MWAN, DEVT_CONEL, "State: up", QRV_ENOTIMPLEMENTED, ""},
        {phel_stat_mwan, ROW_MWAN, DEVT_CONEL, "IP Address: 10.0.0.3", 0, "KEY_SIMIP=10.0.0.3"},
        {phel_stat_mwan, ROW_MWAN, DEVT_CONEL, "IP address: 10.0.0.300", QRV_EPARSE, ""},
        {phel_stat_mwan, ROW_MWAN, DEVT_CONEL, "IPv6 Address: 2001:db8::1", 0,
         "KEY_SIMIP6=2001:db8::1"},
        {phel_stat_mwan, ROW_MWAN, DEVT_CONEL, "IPv6 address: 2001:db8::2", 0,
         "KEY_SIMIP6=2001:db8::2"},
        {phel_stat_mwan, ROW_MWAN, DEVT_CONEL, "IP Address: Unassigned", QRV_ENOTUNIQUE, ""},
        {phel_stat_mwan, ROW_MWAN, DEVT_CONEL, "IP Gateway: 1", QRV_ENOTIMPLEMENTED, ""},
        {phel_stat_mwan, ROW_MWAN, DEVT_CONEL, "IPv6", QRV_ENOTIMPLEMENTED, ""},
        {phel_stat_mwan, ROW_MWAN, DEVT_TELTO, "SIM: 1", QRV_EDATATYPE, ""},
        {phel_stat_mobile, ROW_MOBILE, DEVT_ZTVEKA, "   \t", QRV_ENOTIMPLEMENTED, ""},
        {phel_stat_mobile, ROW_MOBILE, DEVT_ZTVEKA, "CSQ: 17", 0, "KEY_SIGCSQ=17"},
        {phel_stat_mobile, ROW_MOBILE, DEVT_ZTVEKA, "RSSI: -71", 0, "KEY_SIGRSSI=-71"},
        {phel_stat_mobile, ROW_MOBILE, DEVT_ZTVEKA, "Signal Strength: -70 dBm", 0, "KEY_SIGS=-70"},
        {phel_stat_mobile, ROW_MOBILE, DEVT_ZTVEKA, "Signal Quality: 9", 0, "KEY_SIGQ=9"},
        {phel_stat_mobile, ROW_MOBILE, DEVT_ZTVEKA, "Signal Strength:  ", QRV_EPARSE, ""},
        {phel_stat_mobile, ROW_MOBILE, DEVT_ZTVEKA, "Network: x", QRV_ENOTIMPLEMENTED, ""},
        {phel_stat_mobile, ROW_MOBILE, DEVT_ZTVEKA, "Zebra: 1", QRV_EPARSE, ""},
    };
    for (const auto& c : cases) {
        family(c.family);
        // last() looks at the end of the vector, so without this a refused row would show the item
        // of the row before it.
        drop();
        EXPECT_EQ(call(c.h, c.row, c.line), c.rv) << c.line;
        EXPECT_EQ(last(), c.item) << c.line;
    }
    // The line itself is well formed; it is the source US_USER that is refused.
    EXPECT_EQ(call(phel_stat_sys, ROW_SYS, "Serial Number: 5", US_USER), QRV_EINAPPR);
    /* Errors are logged under the handler's name; skips and unchanged lines are not. */
    EXPECT_TRUE(logged("(phel_stat_sys) Error -12 parsing line: Fir"));
    // The number in the log is the handler's return code: -2 is the QRV_EPARSE expected for
    // "Zebra: 1", as -12 above is the QRV_EINVDATA for "Fir".
    EXPECT_TRUE(logged("(phel_stat_mobile) Error -2 parsing line: Zebra: 1"));
    EXPECT_FALSE(logged("Error -5"));
    EXPECT_FALSE(logged("Error -3"));
}

/* Held values are compared exactly: a held text that merely begins with the
 * new one is a change; an equal one is not. */
TEST_F(StatLines, ComparedWithHeldValues) {
    T_device_data* d = &d_devices[dev];
    const struct {
        int row;
        // "AB12X" is held against a new "AB12": a comparison over the length of the new text would
        // take them for equal and lose the change. The SIM rows do the same with "12" and "1".
        const char* held_serno;
        const char* held_sim;
        // The CSQ row holds 17 in both fields and still expects an item, so a CSQ value must not
        // be compared with either of them.
        int held_sigs, held_sigq;
        const char* line;
        int rv;
    } cases[] = {
        {ROW_SYS, "AB12X", nullptr, 0, 0, "Serial Number: AB12", 0},
        {ROW_SYS, "AB12", nullptr, 0, 0, "Serial Number: AB12", QRV_ENOTUNIQUE},
        {ROW_MWAN, nullptr, "12", 0, 0, "SIM: 1", 0},
        {ROW_MWAN, nullptr, "1", 0, 0, "SIM: 1", QRV_ENOTUNIQUE},
        {ROW_MOBILE, nullptr, nullptr, -70, 0, "Signal Strength: -70", QRV_ENOTUNIQUE},
        {ROW_MOBILE, nullptr, nullptr, 0, 9, "Signal Quality: 9", QRV_ENOTUNIQUE},
        {ROW_MOBILE, nullptr, nullptr, 17, 17, "CSQ: 17", 0},
    };
    // Indexed by the row number, so the positions must follow the enum: 3 is sys, 4 mwan, 6
    // mobile. Place 5 is null, and a ROW_MODULE case would need its handler put there first.
    T_convhandler_fn* by_row[] = {nullptr,        nullptr, nullptr,         phel_stat_sys,
                                  phel_stat_mwan, nullptr, phel_stat_mobile};
    for (const auto& c : cases) {
        quvlib_free(d->serno, nullptr);
        quvlib_free(d->active_sim, nullptr);
        // The device record owns its texts, and device_clear() frees them with quvlib_free(), so
        // they must be quvlib_strdup() copies and not the literals of the table.
        d->serno = c.held_serno ? quvlib_strdup(c.held_serno, nullptr) : nullptr;
        d->active_sim = c.held_sim ? quvlib_strdup(c.held_sim, nullptr) : nullptr;
        d->signal_strength = c.held_sigs;
        d->signal_quality = c.held_sigq;
        drop();
        EXPECT_EQ(call(by_row[c.row], c.row, c.line), c.rv) << c.line;
        // drop() ran just before the call, so this counts the items of one line: one for a change,
        // none for an equal value.
        EXPECT_EQ(elems, c.rv == 0 ? 1 : 0) << c.line;
    }

    // Comes from the row with "12" held and "1" reported. The 11 in the bracket is the slot
    // number, StatDev::dev.
    EXPECT_TRUE(logged("SIM card switch detected, was: 12 is: 1. [11:"));

    /* The address "Unassigned" clears a held one. */
    d->simip = quvlib_strdup("10.0.0.3", nullptr);
    drop();
    EXPECT_EQ(call(phel_stat_mwan, ROW_MWAN, "IP Address: Unassigned"), 0);
    // Clearing is an item of its own with a null text, which last() prints as "(null)"; an empty
    // result would mean that nothing was appended.
    EXPECT_EQ(last(), "KEY_SIMIP=(null)");
    // The handler appends the change but leaves d->simip as it was, so the old address still
    // counts as held and is reported as unchanged.
    EXPECT_EQ(call(phel_stat_mwan, ROW_MWAN, "IP Address: 10.0.0.3"), QRV_ENOTUNIQUE);
}

/* Device texts are cut to their column before they reach an item. */
TEST_F(StatLines, TextsCutToTheirColumns) {
    // No drop() between these three calls: the serial number, the SIM and the model name end up in
    // data[0], data[1] and data[2], and the checks rely on that order.
    EXPECT_EQ(call(phel_stat_sys, ROW_SYS, "Serial Number: " + std::string(400, 'S')), 0);
    EXPECT_EQ(strlen(data[0].value.str), 254u);
    EXPECT_EQ(call(phel_stat_mwan, ROW_MWAN, "SIM: " + std::string(40, '7')), 0);
    EXPECT_EQ(strlen(data[1].value.str), 31u);
    EXPECT_EQ(call(phel_stat_sys, ROW_SYS, "Product name: " + std::string(300, 'M')), 0);
    // The item carries a number that starts at 1, so the name is found at id - 1 in modelnames.
    int id = data[2].value.num;
    EXPECT_EQ(strlen(modelnames[id - 1].string), 127u);

    /* A name goes to its table without the value store: it arrives
     * well-formed (stray bytes as U+FFFD), cut in characters, never inside one. */
    const std::string fffd = "\xef\xbf\xbd", e126 = [] {
        std::string s;
        for (int i = 0; i < 126; i++)
            s += "\xc3\xa9";
        return s;
    }();
    // In the first name 0xC3 announces a second byte, but "(" follows: the lead byte is replaced
    // and the "(" kept. The second name has 128 characters; the cut drops the last euro sign whole
    // and leaves 252 + 3 = 255 bytes, so a cut at 127 bytes would fail here.
    const struct {
        std::string name, stored;
    } names[] = {
        {"bad\xc3\x28model\xff", "bad" + fffd + "(model" + fffd},
        {e126 + "\xe2\x82\xac\xe2\x82\xac", e126 + "\xe2\x82\xac"}, /* 127 characters */
    };
    for (const auto& c : names) {
        drop();
        ASSERT_EQ(call(phel_stat_sys, ROW_SYS, "Product name: " + c.name), 0);
        ASSERT_EQ(elems, 1);
        EXPECT_EQ(std::string(modelnames[data[0].value.num - 1].string), c.stored);
    }
}

// The accepted length runs from 14 to 20 digits, and the rows probe both sides of each end. A
// trailing F is not part of the number, "N/A" is a success that makes no card, and "89445x" is
// refused for its character (120 is the code of "x") although it is also too short.
TEST_F(StatLines, SimCards) {
    const std::string d20 = "89420000000000000001";
    const struct {
        const char* what;
        std::string value;
        int rv;
        const char* stored; /* digits of the newest card, "" none made */
        const char* log;
    } cases[] = {
        {"20 digits and F", d20 + "F", 0, "89420000000000000001", "- new SIM"},
        {"the same digits without F", d20, 0, "", nullptr},
        {"14 digits", "89420000000002", 0, "89420000000002", "- new SIM"},
        {"13 digits", "8942000000000", QRV_EINVDATA, "", "Invalid ICCID length (13 digits)"},
        {"21 digits", d20 + "9", QRV_EINVDATA, "", "Invalid ICCID length (21 or more digits)"},
        {"no card", "N/A", 0, "", nullptr},
        {"bad character", "89445x", QRV_EINVDATA, "", "Invalid character in ICCID (120)"},
    };
    for (const auto& c : cases) {
        // The registry is not emptied between rows, so a new card is recognised by the count going
        // up by one and is then the last entry.
        int before = simpletable_elems(DT_SIM_CARDS);
        EXPECT_EQ(call(phel_stat_module, ROW_MODULE, "ICCID: " + c.value), c.rv) << c.what;
        EXPECT_EQ(elems, 0) << c.what;
        int after = simpletable_elems(DT_SIM_CARDS);
        if (*c.stored) {
            ASSERT_EQ(after, before + 1) << c.what;
            EXPECT_STREQ(simcards[after - 1].iccid, c.stored) << c.what;
            EXPECT_EQ(simcards[after - 1].last_seen, dev) << c.what;
        } else {
            EXPECT_EQ(after, before) << c.what;
        }
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.what;
        }
    }
    EXPECT_EQ(simcard_map.count("89420000000000000001"), 1u);
    // The two new cards count as changed; the same card read again by the same device does not add
    // to it.
    EXPECT_EQ(simcards_changed_elems, 2);

    /* Another device takes the card; the same device again only stamps it. */
    a_devices[dev + 1].devtype = DEVT_CONEL;
    // call() is bound to slot dev, so the call for the neighbouring slot is written out here, with
    // its own writable copy of the line.
    char* line = quvlib_strdup(("ICCID: " + d20).c_str(), nullptr);
    ingest_fixed_now = 1700000100;
    EXPECT_EQ(phel_stat_module(dev + 1, ROW_MODULE, &line, nullptr, nullptr, 1, nullptr, nullptr,
                               &data, &elems, -1, US_DEVICE),
              0);
    quvlib_free(line, nullptr);
    // Entry 0 is the 20-digit card, the first one registered after the registry was emptied in
    // SetUp().
    EXPECT_EQ(simcards[0].last_seen, dev + 1);
    EXPECT_EQ(simcards[0].timestamp, 1700000100);
    EXPECT_EQ(with("- moved into new device.").size(), 1u);
    ingest_fixed_now = 1700000200;
    EXPECT_EQ(call(phel_stat_module, ROW_MODULE, "ICCID: " + d20), 0);
    EXPECT_EQ(call(phel_stat_module, ROW_MODULE, "ICCID: " + d20), 0);
    // Going back to the first device is the second move. The repeated call from that same device
    // adds no third message.
    EXPECT_EQ(with("- moved into new device.").size(), 2u);
    EXPECT_EQ(simcards[0].timestamp, 1700000200);
}

TEST_F(StatLines, SimRegistryGrows) {
    for (int i = 0; i < 257; i++) {
        char v[32];
        // Nine fixed digits and eleven counted ones make 20, the longest number accepted, and each
        // i gives a different card.
        snprintf(v, sizeof v, "ICCID: 894200000%011d", i);
        ASSERT_EQ(call(phel_stat_module, ROW_MODULE, v), 0) << i;
        if (i == 255) {
            // The 256th card still fits; the 257th makes the array grow to 768. simcards_reset()
            // keeps the allocation, so this presumes that nothing earlier in the process
            // registered more than 256 cards.
            EXPECT_EQ(simcards_allocated, 256);
        }
    }
    EXPECT_EQ(simpletable_elems(DT_SIM_CARDS), 257);
    EXPECT_EQ(simcards_allocated, 768);
    // The card with i = 256 sits at index 256, so growing kept the order of registration.
    EXPECT_STREQ(simcards[256].iccid, "89420000000000000256");
}
