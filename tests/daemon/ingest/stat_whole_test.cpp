/* stat_whole_test.cpp -- the whole status subsections on one device slot:
 * interface records and their counters, the PPP address, the various
 * values with reboot detection, and the device clock. */
#include <climits>

#include "stattest.h"
#include "utf8.h"

// Hands whole multi-line subsections to the handlers and checks mostly what they write straight
// into the device record: interfaces, traffic sums, memory, load and reboots. The SNMP values and
// the clock skew come back as items in the vector instead. State carries over from one call to the
// next inside a test, so the order of the calls matters: counters need an earlier reading, and the
// PPP address needs a ppp0 record that phand_stat_net() has made.
enum { ROW_LAN = 12, ROW_NET = 13, ROW_VARI = 14, ROW_PPP = 20 };

class StatWhole : public StatDev {
  protected:
    // Finds a record by its exact stored label, null when there is none. The result points into
    // d->netdevs, so it should be looked up again after a push that may add an interface or after
    // device_clear().
    T_netdev* nd(const char* label) {
        T_device_data* d = &d_devices[dev];
        for (int i = 0; i < d->netdev_count; i++)
            if (d->netdevs[i].label && strcmp(d->netdevs[i].label, label) == 0)
                return &d->netdevs[i];
        return nullptr;
    }
};

// The name that counts as cellular depends on the family: usb0 for DEVT_CONEL, wwan0 for
// DEVT_ZTVEKA. A null name is accepted and is not cellular.
TEST_F(StatWhole, NameHelpers) {
    const struct {
        const char* name;
        T_devtype family;
        int cellular;
    } cell[] = {{"usb0", DEVT_CONEL, 1},  {"wwan0", DEVT_CONEL, 0}, {"wwan0", DEVT_ZTVEKA, 1},
                {"usb0", DEVT_ZTVEKA, 0}, {"usb0x", DEVT_LINUX, 0}, {nullptr, DEVT_LINUX, 0}};
    for (const auto& c : cell)
        EXPECT_EQ(netdev_is_cellular(c.name, c.family), c.cellular) << (c.name ? c.name : "-");

    char a[] = "uptime=5", b[] = "sysclock", c[] = "memavailx", d[] = "up";
    char* rest = nullptr;
    EXPECT_EQ(get_varistat(a, &rest), SV_UPTIME);
    EXPECT_STREQ(rest, "=5");
    // Set back to null because the next name ends the text: rest must then be null, not the "=5"
    // of the call before.
    rest = nullptr;
    EXPECT_EQ(get_varistat(b, &rest), SV_SYSCLOCK);
    EXPECT_EQ(rest, nullptr);
    // The name is matched as a prefix and the remainder handed back, so "memavailx" is still
    // SV_MEMAVAIL with "x" left over; the caller has to look at rest.
    EXPECT_EQ(get_varistat(c, &rest), SV_MEMAVAIL);
    EXPECT_STREQ(rest, "x");
    EXPECT_EQ(get_varistat(d, &rest), SV_INVALID);
    EXPECT_EQ(call(phand_stat_lan, ROW_LAN, "x\n"), QRV_ENOTIMPLEMENTED);
}

TEST_F(StatWhole, Interfaces) {
    const std::string first = "eth0/statistics/rx_bytes: 1000\n"
                              "eth0/statistics/tx_bytes: 70\n"
                              "eth0/address: 00:11:22:33:44:55\n"
                              "eth0/IPv4: 192.168.1.1/24\n"
                              "eth0/IPv6: fe80::1/64\n"
                              "eth0/flags: 4099\n"
                              "usb0/statistics/rx_bytes:\n"
                              "usb0: broken\n" /* skipped; the lines after it still count */
                              "ppp0/statistics/rx_bytes: 10\n";
    // The bad line sets the return code for the whole push, yet the lines before and after it are
    // stored.
    EXPECT_EQ(call(phand_stat_net, ROW_NET, first), QRV_EPARSE);
    T_device_data* d = &d_devices[dev];
    ASSERT_EQ(d->netdev_count, 3);
    // These pointers are used again after the later pushes, which works because those pushes name
    // no new interface.
    T_netdev *eth = nd("eth0"), *usb = nd("usb0"), *ppp = nd("ppp0");
    ASSERT_TRUE(eth && usb && ppp);
    EXPECT_EQ(usb->cellular, 1);
    EXPECT_EQ(eth->cellular, 0);
    // The line for usb0 has no value, but naming the interface is enough to make it active.
    EXPECT_EQ(usb->active, 1);
    EXPECT_EQ(eth->ndstat[NDS_RX_BYTES], 1000u);
    EXPECT_STREQ(eth->mac, "00:11:22:33:44:55");
    EXPECT_STREQ(eth->ipv4, "192.168.1.1");
    EXPECT_EQ(eth->mask, 24);
    EXPECT_STREQ(eth->ipv6, "fe80::1");
    EXPECT_EQ(eth->pref, 64);
    // A first reading counts in full, and the sum runs over the interfaces: 1000 from eth0 and 10
    // from ppp0.
    EXPECT_EQ(d->in_since_lasttime, 1010u);
    EXPECT_EQ(d->out_since_lasttime, 70u);
    // Three new records in one push raise the version by one, not by three.
    EXPECT_EQ(d->netdev_dataver, 1);
    EXPECT_EQ(d->netdev_dataver_updates, 1);
    EXPECT_TRUE(device_flags(dev).load() & MEM_DIRTY);
    EXPECT_TRUE(logged("Skipping bad interface line: usb0"));

    /* Counters add their increase; one that went back (a restart of the
     * device) adds what it reports. Only the prefix changed: one update. */
    d->in_since_lasttime = d->out_since_lasttime = 0;
    device_flags(dev).store(POS_USED);
    EXPECT_EQ(call(phand_stat_net, ROW_NET,
                   "eth0/statistics/rx_bytes: 1500\neth0/statistics/tx_bytes: 30\n"
                   "eth0/IPv4: 192.168.1.1/16\n"),
              0);
    // The received bytes went from 1000 to 1500, which adds 500. The sent bytes fell from 70 to
    // 30, so the 30 is taken as counted since a restart.
    EXPECT_EQ(d->in_since_lasttime, 500u);
    EXPECT_EQ(d->out_since_lasttime, 30u);
    EXPECT_EQ(eth->mask, 16);
    EXPECT_EQ(eth->dataver, 2);
    // usb0 was missing from this push, which makes it inactive; its record stays.
    EXPECT_EQ(usb->active, 0);
    // The address is the same and just the prefix went from 24 to 16, so the address message must
    // not appear.
    EXPECT_FALSE(logged("Updating IPv4address"));
    EXPECT_EQ(call(phand_stat_net, ROW_NET, "eth0/address: 00:11:22:33:44:66\n"), 0);
    EXPECT_TRUE(
        logged("Updating MAC address from \"00:11:22:33:44:55\" to \"00:11:22:33:44:66\"."));
    EXPECT_EQ(call(phand_stat_net, ROW_NET, "eth0/statistics/rx_bytes: -5\n"), QRV_EPARSE);
    // The negative counter was refused, and the last good reading stays as the base for the next
    // increase.
    EXPECT_EQ(eth->ndstat[NDS_RX_BYTES], 1500u);
    EXPECT_EQ(call(phand_stat_net, ROW_NET, ""), 0);
}

// The slot holds 255 interfaces. Of the 258 named here if0 to if254 fit, and if255, the long name
// and wwan0 are refused with one message each, while the push as a whole still succeeds.
TEST_F(StatWhole, InterfaceLimits) {
    family(DEVT_ZTVEKA);
    std::string text;
    for (int i = 0; i < 256; i++)
        text += "if" + std::to_string(i) + "/statistics/rx_packets: 1\n";
    text += std::string(100, 'L') + "/address: " + std::string(60, 'm') + "\n";
    text += "wwan0/statistics/rx_packets: 1\n";
    EXPECT_EQ(call(phand_stat_net, ROW_NET, text), 0);
    T_device_data* d = &d_devices[dev];
    EXPECT_EQ(d->netdev_count, 255);
    EXPECT_EQ(nd("if254")->ndstat[NDS_RX], 1u);
    EXPECT_EQ(nd("if255"), nullptr);
    EXPECT_EQ(with("Too many network interfaces, ignoring interface").size(), 3u);

    // Empties the interface list for the length checks but leaves the family, so wwan0 is still
    // cellular for DEVT_ZTVEKA below.
    device_clear(dev);
    EXPECT_EQ(call(phand_stat_net, ROW_NET,
                   std::string(100, 'L') + "/address: " + std::string(60, 'm') +
                       "\nwwan0/IPv6: " + std::string(60, '1') + "/64\n"),
              0);
    ASSERT_EQ(d->netdev_count, 2);
    // The limits are in bytes and differ by field: 63 for the label, 31 for the MAC address, 47
    // for the IPv6 address.
    EXPECT_EQ(strlen(d->netdevs[0].label), 63u);
    EXPECT_EQ(strlen(d->netdevs[0].mac), 31u);
    EXPECT_EQ(strlen(nd("wwan0")->ipv6), 47u);
    EXPECT_EQ(nd("wwan0")->cellular, 1);
}

/* Interface texts reach memory well-formed (each stray byte U+FFFD) and
 * within their columns, never cut inside a character: the server refuses
 * a malformed text with its row. A name keeps matching its interface. */
TEST_F(StatWhole, InterfaceTextsMadeValid) {
    const std::string fffd = "\xef\xbf\xbd";
    // Both lengths are chosen so that the next character does not fit. 62 bytes and a two-byte
    // character make 64, over the label's 63; 28 and a four-byte one make 32, over the 31 of the
    // MAC address. The whole character is dropped.
    const std::string l62(62, 'L'), m28(28, 'm');
    std::string strays, fffds;
    // Thirty stray bytes would grow to 90 bytes once replaced, so the cut has to follow the
    // replacement: 21 of them fill the 63 bytes.
    for (int i = 0; i < 30; i++)
        strays += '\xff';
    for (int i = 0; i < 21; i++)
        fffds += fffd; /* 63 bytes: the label's room */
    const struct {
        std::string line, label, field;
        // Picks the field the row is about, since the rows check different members of the record.
        char** (*of)(T_netdev*);
    } cases[] = {
        {"bad\xc3\x28if/address: 00:11:22\xff", "bad" + fffd + "(if", "00:11:22" + fffd,
         [](T_netdev* n) { return &n->mac; }},
        {l62 + "\xc3\xa9/IPv4: 10.0.0.1\xfe/24", l62, "10.0.0.1" + fffd,
         [](T_netdev* n) { return &n->ipv4; }},
        {strays + "/IPv6: " + std::string(45, '1') + "\xff/64", fffds, std::string(45, '1'),
         [](T_netdev* n) { return &n->ipv6; }},
        {"eth0/address: " + m28 + "\xf0\x9f\x98\x80", "eth0", m28,
         [](T_netdev* n) { return &n->mac; }},
    };
    T_device_data* d = &d_devices[dev];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The second push sends the raw name again. It must be repaired and cut before the lookup,
        // or it would not match the stored label and the count below would be 8 instead of 4.
        for (int again = 0; again < 2; again++) {
            EXPECT_EQ(call(phand_stat_net, ROW_NET, c.line + "\n"), 0);
            T_netdev* n = nd(c.label.c_str());
            ASSERT_NE(n, nullptr);
            ASSERT_NE(*c.of(n), nullptr);
            EXPECT_EQ(std::string(*c.of(n)), c.field);
        }
    }
    EXPECT_EQ(d->netdev_count, 4);
    for (int i = 0; i < d->netdev_count; i++) {
        // Starts at 1 so that the check passes only if utf8_chars() writes the zero itself.
        size_t bad = 1;
        utf8_chars(d->netdevs[i].label, &bad);
        EXPECT_EQ(bad, 0u) << i;
    }
}

TEST_F(StatWhole, PppAddress) {
    // phand_file_pppip() replaces an address that is already there, so ppp0 is first given one.
    ASSERT_EQ(call(phand_stat_net, ROW_NET, "ppp0/IPv4: 10.9.9.9/32\n"), 0);
    const struct {
        const char* text;
        int rv;
        const char* held; /* ppp0's address afterwards */
        const char* log;  /* NULL: no warning */
    } cases[] = {
        {"10.1.2.3\n", 0, "10.1.2.3", nullptr},
        {"10.1.2.4x\n", 0, "10.1.2.4", "Incorrectly-ending PPP IP from device (IP:10.1.2.4x\\x0a)"},
        {"0.1.2.3\n", QRV_EINVDATA, "10.1.2.4", "Invalid PPP IP address from device (IP:0.1.2.3"},
        {"10.1.2\n", QRV_EINVDATA, "10.1.2.4", "Invalid PPP IP address from device (IP:10.1.2"},
        {"10.1.256.1\n", QRV_EINVDATA, "10.1.2.4", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(phand_file_pppip, ROW_PPP, c.text), c.rv) << c.text;
        EXPECT_STREQ(nd("ppp0")->ipv4, c.held) << c.text;
        // A null log skips the check here. That the first address gives no warning is asserted
        // after the loop.
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.text;
        }
    }

    EXPECT_FALSE(logged("Incorrectly-ending PPP IP from device (IP:10.1.2.3"));
    /* The changed record is newer than what the database holds. */
    EXPECT_EQ(nd("ppp0")->dataver, d_devices[dev].netdev_dataver);
    EXPECT_EQ(d_devices[dev].netdev_dataver_updates, d_devices[dev].netdev_dataver);
    /* A ppp0 without an address is left alone. */
    device_clear(dev);
    ASSERT_EQ(call(phand_stat_net, ROW_NET, "ppp0/statistics/rx_bytes: 1\n"), 0);
    EXPECT_EQ(call(phand_file_pppip, ROW_PPP, "10.1.2.3\n"), 0);
    // With a counter line alone the record has no address, and the handler returns 0 without
    // giving it one.
    EXPECT_EQ(nd("ppp0")->ipv4, nullptr);
}

TEST_F(StatWhole, VariousValues) {
    T_device_data* d = &d_devices[dev];
    // The time of a reboot is worked out from the last contact: 1700000000 - 5000 = 1699995000.
    d->last_contact = 1700000000;
    EXPECT_EQ(call(phand_stat_vari, ROW_VARI,
                   "uptime=\"5000\"\nmemtotal=1000\nmemavail=600\nrunproc=70000\n"
                   "rootavail=5000000000\nloadavg=\"0.5 0.25 0.125\"\nbogus=1\n"),
              QRV_EPARSE);
    EXPECT_EQ(d->reboot_counter, 1) << "a first uptime is a reboot";
    EXPECT_EQ(d->last_reboot, 1700000000 - 5000);
    EXPECT_EQ(d->last_uptime, 5000u);
    EXPECT_EQ(d->mem_total, 1000u);
    EXPECT_EQ(d->mem_avail, 600u);
    // The field has 16 bits, so 70000 is kept as 70000 - 65536 = 4464.
    EXPECT_EQ(d->processes, (uint16_t)70000);
    // Larger than 32 bits can hold, unlike the memory values in this push.
    EXPECT_EQ(d->rootavail, 5000000000u);
    EXPECT_DOUBLE_EQ(d->load[2], 0.125);
    EXPECT_EQ(d->varistat_ver, 1u);
    EXPECT_TRUE(device_flags(dev).load() & STAT_UPDATES);

    /* A bad line and the clock line before the uptime: the uptime still
     * counts, and the reboot clears the pending reboot command. */
    d->reboot = 1;
    // The bit for a key is its number less one, here the pending reboot for the exporter. The
    // handler has to clear both this and d->reboot once the device has restarted.
    a_upflags[dev].ff_exporter = 1u << (KEY_REBOOT - 1);
    EXPECT_EQ(call(phand_stat_vari, ROW_VARI,
                   "memtotal=2000\nsysclock=\"1700000000\"\nnonsense\nuptime=100\n"),
              QRV_EPARSE);
    EXPECT_EQ(d->mem_total, 2000u);
    EXPECT_EQ(d->last_uptime, 100u);
    // The uptime fell from 5000 to 100, which is the second reboot.
    EXPECT_EQ(d->reboot_counter, 2);
    EXPECT_EQ(d->reboot, 0);
    EXPECT_EQ(a_upflags[dev].ff_exporter, 0u);
    EXPECT_EQ(d->varistat_ver, 2u);
    EXPECT_TRUE(logged("Device reports uptime as a direct value (should be string): 100"));

    /* Up for less than the time between the two latest contacts: a reboot. */
    d->prev_contact = d->last_contact - 600;
    EXPECT_EQ(call(phand_stat_vari, ROW_VARI, "uptime=\"300\"\n"), 0);
    EXPECT_EQ(d->reboot_counter, 3);
    EXPECT_EQ(call(phand_stat_vari, ROW_VARI, "uptime=\"900\"\nloadavg=\"1.5\n"), 0);
    EXPECT_EQ(d->reboot_counter, 3);
    // The closing quote and two of the three numbers are missing, but the first number is still
    // taken, along with a message.
    EXPECT_DOUBLE_EQ(d->load[0], 1.5);

    EXPECT_TRUE(logged("Device reports load incorrectly (should be 3 doubles). Is: 1.5"));
    // The three numbers are judged one by one: the NaN leaves the old 1.5 in place, while the 2 is
    // stored.
    EXPECT_EQ(call(phand_stat_vari, ROW_VARI, "loadavg=\"nan inf 2\"\n"), 0);
    EXPECT_DOUBLE_EQ(d->load[0], 1.5) << "no column holds a NaN";
    EXPECT_DOUBLE_EQ(d->load[2], 2);
    EXPECT_EQ(call(phand_stat_vari, ROW_VARI, "sysclock=\"1700000000\"\n"), QRV_EINVDATA);

    /* A negative value into an unsigned field stores 0, each with its line. */
    EXPECT_EQ(call(phand_stat_vari, ROW_VARI,
                   "memtotal=-5\nmemavail=-1\nrunproc=-2\nrootavail=-3\nuptime=\"-4\"\n"),
              0);
    EXPECT_EQ(d->last_uptime, 0u);
    EXPECT_EQ(d->mem_total, 0u);
    EXPECT_EQ(d->mem_avail, 0u);
    EXPECT_EQ(d->processes, 0u);
    EXPECT_EQ(d->rootavail, 0u);
    for (const char* l : {"(-5) to unsigned for memtotal.", "(-1) to unsigned for memavail.",
                          "(-2) to unsigned for runproc.", "(-3) to unsigned for rootavail.",
                          "(-4) to unsigned for uptime."})
        EXPECT_TRUE(logged(std::string("Negative number ") + l)) << l;
}

TEST_F(StatWhole, SnmpValues) {
    family(DEVT_SNMP);
    // The second hint, 7, gives neither an item nor an error, so two items remain: the name and
    // subtype 2.
    EXPECT_EQ(call(phand_stat_vari, ROW_VARI, "snmpname=\"core-1\"\nsnmphint=2\nsnmphint=7\n"), 0);
    ASSERT_EQ(elems, 2);
    EXPECT_STREQ(data[0].value.str, "core-1");
    EXPECT_EQ(last(), "KEY_SNMPSUBTYPE=2");
    EXPECT_TRUE(logged("Processed SNMPHINT with type to 2/2/2."));
    // With the name and the subtype now held, the same two lines must add nothing. The copy is
    // freed by device_clear().
    d_devices[dev].snmpname = quvlib_strdup("core-1", nullptr);
    d_devices[dev].snmp_subdevtype = DEVT_CONEL;
    drop();
    EXPECT_EQ(call(phand_stat_vari, ROW_VARI, "snmpname=\"core-1\"\nsnmphint=2\n"), 0);
    EXPECT_EQ(elems, 0);
}

// The skew is the server's clock less the device's: 1700000000 - 1699999975 = 25 for a device that
// is behind, 1700001300 - 1700002000 = -700 for one that is ahead. A skew of 19 seconds is treated
// as 0.
TEST_F(StatWhole, Clock) {
    const time_t now = 1700000000;
    T_device_data* d = &d_devices[dev];
    const uint32_t timebit = 1u << (KEY_TIME - 1);
    const struct {
        const char* what;
        time_t at;          /* the server's clock */
        const char* device; /* the device's clock */
        int held;           /* timeskew held before */
        int rv;
        const char* item;
        bool scheduled; /* a clock correction at this push */
    } cases[] = {
        {"25 s behind", now, "1699999975", 0, 0, "KEY_TIME=25", true},
        {"again 30 s later, too soon", now + 30, "1700000005", 25, QRV_ENOTUNIQUE, "", false},
        {"19 s counts as none", now + 40, "1700000021", 0, QRV_ENOTUNIQUE, "", false},
        {"not a number", now, "17x", 0, QRV_EINVDATA, "", false},
        {"zero", now, "0", 0, QRV_EINVDATA, "", false},
        {"skew beyond an int", now, "9223372036854775807", 0, QRV_EINVDATA, "", false},
        {"far ahead, after the gap", now + 1300, "1700002000", 0, 0, "KEY_TIME=-700", true},
    };
    // last_clock_correction is not reset between the rows, so their order matters: the first row
    // corrects the clock, 30 seconds later is too soon for another correction, and 1300 seconds
    // later is not.
    for (const auto& c : cases) {
        ingest_fixed_now = c.at;
        // phel_time() reports a new skew as an item, so the held value it is compared with is set
        // here for each row.
        d->timeskew = c.held;
        time_t before = d->last_clock_correction;
        a_upflags[dev].ff_exporter = 0;
        drop();
        EXPECT_EQ(phel_time(dev, c.device, &data, &elems), c.rv) << c.what;
        EXPECT_EQ(last(), c.item) << c.what;
        EXPECT_EQ((a_upflags[dev].ff_exporter & timebit) != 0, c.scheduled) << c.what;
        // A scheduled correction is stamped with the server's time; a row without one must leave
        // the old stamp.
        EXPECT_EQ(d->last_clock_correction, c.scheduled ? c.at : before) << c.what;
    }
    EXPECT_EQ(phel_time(dev, nullptr, &data, &elems), QRV_EINVAL);
    EXPECT_TRUE(logged("Correcting device clock, skew is 25 seconds."));
    EXPECT_TRUE(logged("Device clock skew too soon, skipping time correction."));
    EXPECT_TRUE(device_flags(dev).load() & DATA_PRESENT);
}
