/* datafile_test.cpp -- the data-file reader: header lines, the items of a
 * well-formed file, and how malformed files are read. */
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "dftest.h"

/* An item as "KIND sect/subsect @line key vtype"; key "-" when none. */
static std::vector<std::string> items(const Parsed& p) {
    // Indexed directly by the item's type, so the order must follow the numeric values of that
    // enum. A type added there needs its string here at the same position, or items are
    // mislabelled or read past the end.
    static const char* const kinds[] = {"UNDET", "UNKNOWN", "SECT", "SUBSECT", "KEYVAL", "TEXT"};
    std::vector<std::string> out;
    for (int i = 0; i < p.stored; i++) {
        const T_parsed_line& l = p.store[i];
        out.push_back(std::string(kinds[l.type]) + " " + std::to_string(l.sect) + "/" +
                      std::to_string(l.subsect) + " @" + std::to_string(l.lptr_po) + " " +
                      (l.key ? l.key : "-") + " " + std::to_string(l.value.type));
    }
    return out;
}

TEST(DataFileHeader, Lines) {
    load_datafile_config();
    // Marker and blank take 4 bytes, so 27 letters make 31 bytes, the longest accepted, and 28
    // make 32, the first refused.
    const std::string n27(27, 'n'), n28(28, 'n');
    const struct {
        // A section of 1 asks for a section header and 0 for a subsection header. The result is
        // the item count from the line or a negative error code, and a null name means none may be
        // handed out.
        const char* what;
        int section;
        std::string line;
        int result;
        const char* name;
    } cases[] = {
        {"count 0", 1, "<<< VARS|0 >>>", 0, "VARS"},
        {"count 3", 1, "<<< VARS|3 >>>", 3, "VARS"},
        {"negative count", 1, "<<< VARS|-1 >>>", QRV_EPARSE, nullptr},
        {"no end marker", 1, "<<< VARS|3", QRV_EPARSE, nullptr},
        {"end marker without a blank before it", 1, "<<< VARS|3>>>", 3, "VARS"},
        {"marker, blank and name of 31 bytes", 1, "<<< " + n27 + "|1 >>>", 1, n27.c_str()},
        {"marker, blank and name of 32 bytes", 1, "<<< " + n28 + "|1 >>>", QRV_EPARSE, nullptr},
        {"no blank after the marker", 1, "<<<VARS|1 >>>", QRV_EPARSE, nullptr},
        {"marker not at column 0", 1, " <<< VARS|1 >>>", QRV_EPARSE, nullptr},
        {"no separator", 1, "<<< VARS 1 >>>", QRV_EPARSE, nullptr},
        {"count read as atoi does", 1, "<<< VARS|  +7x >>>", 7, "VARS"},
        {"no digits count as 0", 1, "<<< VARS|x >>>", 0, "VARS"},
        {"count beyond int", 1, "<<< VARS|99999999999 >>>", INT_MAX, "VARS"},
        {"subsection header", 0, "<<- SYS|2 ->>", 2, "SYS"},
        {"subsection header read as a section", 1, "<<- SYS|2 ->>", QRV_EPARSE, nullptr},
        {"section header read as a subsection", 0, "<<< VARS|2 >>>", QRV_EPARSE, nullptr},
    };
    for (const auto& c : cases) {
        // Must start out null for every case: a pointer that is already set is refused, as checked
        // below.
        char* name = nullptr;
        EXPECT_EQ(parse_new_sec_subsec(c.section, c.line.c_str(), &name), c.result) << c.what;
        EXPECT_STREQ(name, c.name) << c.what;
        // The name is allocated for the caller. Refused lines leave it null and pass through here
        // as well.
        quvlib_free(name, nullptr);
    }
    // A valid header line with a name pointer already in use: the call must fail instead of
    // overwriting the pointer. The target is a local array, so there is nothing to free.
    char set[] = "x";
    char* name = set;
    EXPECT_EQ(parse_new_sec_subsec(1, "<<< VARS|1 >>>", &name), QRV_EINVAL);
    EXPECT_EQ(parse_new_sec_subsec(1, nullptr, &name), QRV_EINVAL);
    EXPECT_EQ(parse_new_sec_subsec(1, "<<< VARS|1 >>>", nullptr), QRV_EINVAL);

    // Start markers are refused even in mid-line, while an end marker passes as content; "<<" is
    // one character short of a marker.
    EXPECT_EQ(parse_content("a <<- b"), QRV_EPARSE);
    EXPECT_EQ(parse_content("a <<< b"), QRV_EPARSE);
    EXPECT_EQ(parse_content("a << b >>>"), 0);
    EXPECT_EQ(get_section("CUSTOM"), SECT_CUST);
    // Names are matched with regard to case.
    EXPECT_EQ(get_section("custom"), SECT_NONE);
    EXPECT_EQ(get_section(nullptr), SECT_NONE);
    EXPECT_EQ(get_subsection("PPPIP"), SUBSECT_F_PPPIP);
    // STAT is a section name, so the subsection lookup must not find it.
    EXPECT_EQ(get_subsection("STAT"), SUBSECT_NONE);
}

/* Every section, with the subsections spread over STAT and LONGSTAT; each
 * body holds a KEY=value line and a text line. */
TEST(DataFileRead, WellFormedFile) {
    load_datafile_config();
    std::string text;
    std::vector<std::string> want;
    int line = 0;
    // Appends a line and returns its number, counted from 1, so the expected position is taken
    // from the text as it is built.
    auto add = [&](const std::string& l) {
        text += l + "\n";
        return ++line;
    };
    // Builds the same string as items() does; the two formats must be changed together.
    auto expect = [&](const char* kind, int s, int ss, int at, const std::string& key, int vt) {
        want.push_back(std::string(kind) + " " + std::to_string(s) + "/" + std::to_string(ss) +
                       " @" + std::to_string(at) + " " + key + " " + std::to_string(vt));
    };
    for (int s = SECT_VARS; s < SECT_MAX; s++) {
        std::vector<int> subs;
        for (int ss = SUBSECT_C_UPTIME; ss < SUBSECT_MAX; ss++)
            if ((s == SECT_STAT && ss <= SUBSECT_S_MOBI) ||
                (s == SECT_LSTAT && ss > SUBSECT_S_MOBI))
                subs.push_back(ss);
        // The count covers the lines after the section header, subsection headers included: one
        // header and two body lines per subsection, or just the two body lines without
        // subsections.
        int count = subs.empty() ? 2 : 3 * (int)subs.size();
        int at = add("<<< " + std::string(G_sect_names[s]) + "|" + std::to_string(count) + " >>>");
        expect("SECT", s, 0, at, G_sect_names[s], TVT_NUM);
        if (subs.empty()) {
            expect("KEYVAL", s, 0, add("g_machid=abc"), "g_machid", TVT_STR);
            expect("TEXT", s, 0, add("load: 5"), "-", TVT_NONE);
        }
        for (int ss : subs) {
            // The 2 stands for the body lines; the subsection header does not count itself.
            at = add("<<- " + std::string(G_subsect_names[ss]) + "|2 ->>");
            expect("SUBSECT", s, ss, at, G_subsect_names[ss], TVT_NUM);
            expect("KEYVAL", s, ss, add("n_" + std::to_string(ss) + "=42"),
                   "n_" + std::to_string(ss), TVT_NUM);
            // Inside a subsection an empty line is an item of its own, stored as text without a
            // key.
            expect("TEXT", s, ss, add(""), "-", TVT_NONE);
        }
    }
    Parsed p(text);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(items(p), want);
    EXPECT_EQ(p.nlines, line);
    // Headers are not content: 4 sections without subsections and 14 subsections, with two body
    // lines each, give 36.
    EXPECT_EQ(p.content, 2 * 4 + 2 * 14);
    EXPECT_EQ(p.lines[p.nlines], nullptr);
    EXPECT_STREQ(p.lines[1], "g_machid=abc"); /* cut in place: the key copied, the text kept */
    // The value is not a copy but points into the raw line, just behind the "=". The text must
    // therefore outlive the store.
    EXPECT_EQ(p.store[1].value.str, p.lines[1] + strlen("g_machid="));
    EXPECT_TRUE(p.store[1].value.flags & VFLAG_STATIC);
}

/* Malformed files: what is stored, and the log line that tells why. */
TEST_F(DataLog, Recovery) {
    // Counts decide where a line belongs. In the overflow case STAT has 2 lines, SYS's header uses
    // one and 1 is left for its 5, hence the 4 in the log. A header refused inside a running
    // subsection does not use up that subsection's count: SYS|2 still gets l1 and l2.
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> items;
        const char* log; /* NULL: none expected */
    } cases[] = {
        {"stray first line: the next one is a section header",
         "\x1b]0;owned\x07\n<<< VARS|1 >>>\nA=1\n",
         {"SECT 1/0 @2 VARS 1", "KEYVAL 1/0 @3 A 1"},
         "expected section header, got this: \\x1b]0;owned\\x07."},
        {"a leading empty line",
         "\n<<< CMDS|1 >>>\nREBOOT\n",
         {"SECT 5/0 @2 CMDS 1", "TEXT 5/0 @3 - 0"},
         "expected section header, got this: ."},
        {"the lines of a section of unknown name belong to none",
         "<<< VARS|1 >>>\nA=1\n<<< NOPE|3 >>>\nB=2\n<<- SYS|1 ->>\nup\n<<< CMDS|1 >>>\nREBOOT\n",
         {"SECT 1/0 @1 VARS 1", "KEYVAL 1/0 @2 A 1", "SECT 5/0 @7 CMDS 1", "TEXT 5/0 @8 - 0"},
         "invalid/unknown section name: NOPE."},
        {"an empty section: the next line is a section header",
         "<<< VARS|0 >>>\n<<< CMDS|1 >>>\nREBOOT\n",
         {"SECT 5/0 @2 CMDS 1", "TEXT 5/0 @3 - 0"},
         "Empty section detected, skipping line \"<<< VARS|0 >>>\""},
        {"a second subsection header inside a running one",
         "<<< STAT|4 >>>\n<<- SYS|2 ->>\nl1\n<<- NET|1 ->>\nl2\n",
         {"SECT 3/0 @1 STAT 1", "SUBSECT 3/4 @2 SYS 1", "TEXT 3/4 @3 - 0", "TEXT 3/4 @5 - 0"},
         "not a plain content inside subsection: <<- NET|1 ->>."},
        {"a subsection beyond its section",
         "<<< STAT|2 >>>\n<<- SYS|5 ->>\nl1\n<<< CMDS|1 >>>\nREBOOT\n",
         {"SECT 3/0 @1 STAT 1", "SUBSECT 3/4 @2 SYS 1", "TEXT 3/4 @3 - 0", "SECT 5/0 @4 CMDS 1",
          "TEXT 5/0 @5 - 0"},
         "Overflowing subsection lines: 4."},
        {"a marker in mid-line outside a subsection",
         "<<< CMDS|2 >>>\nREBOOT\necho <<- x\n",
         {"SECT 5/0 @1 CMDS 1", "TEXT 5/0 @2 - 0"},
         "not content and not subsection header outside subsection: echo <<- x (lines:-2)."},
        {"a subsection of unknown name is kept at section level",
         "<<< STAT|2 >>>\n<<- NOPE|1 ->>\nx=1\n",
         {"SECT 3/0 @1 STAT 1", "KEYVAL 3/0 @3 x 1"},
         "invalid/unknown subsection name: NOPE."},
        {"a trailing empty line",
         "<<< CMDS|1 >>>\nREBOOT\n\n",
         {"SECT 5/0 @1 CMDS 1", "TEXT 5/0 @2 - 0"},
         nullptr},
        {"a trailing lone CR line",
         "<<< CMDS|1 >>>\nREBOOT\n\r\n",
         {"SECT 5/0 @1 CMDS 1", "TEXT 5/0 @2 - 0"},
         nullptr},
        {"no final line feed",
         "<<< CMDS|1 >>>\nREBOOT",
         {"SECT 5/0 @1 CMDS 1", "TEXT 5/0 @2 - 0"},
         nullptr},
        {"an empty line before a last line of one byte",
         "<<< CMDS|3 >>>\nA\n\nB",
         {"SECT 5/0 @1 CMDS 1", "TEXT 5/0 @2 - 0", "TEXT 5/0 @3 - 0", "TEXT 5/0 @4 - 0"},
         nullptr},
    };
    for (const auto& c : cases) {
        Parsed p(c.text);
        // Malformed content is no error to the caller: the reader logs it, picks up again and
        // returns 0.
        ASSERT_EQ(p.rc, 0) << c.what;
        EXPECT_EQ(items(p), c.items) << c.what;
        if (c.log) {
            // The log runs on through all cases, so a text proves something just when no earlier
            // case logs it too.
            EXPECT_TRUE(logged(c.log)) << c.what;
        }
    }
    EXPECT_TRUE(logged("Parsing line 1: \\x1b]0;owned\\x07"));
}

TEST(DataFileRead, Arguments) {
    load_datafile_config();
    // An array and not a literal, because the reader cuts the lines in place.
    char text[] = "<<< CMDS|1 >>>\nREBOOT\n";
    char** lines = nullptr;
    int n = 0, stored = 0, content = 0;
    T_parsed_line* store = nullptr;
    EXPECT_EQ(linestore_parse(nullptr, 0, &lines, &n, &store, &stored, &content), QRV_EINVAL);
    // A count of 1 with a null store contradicts itself and is refused; the count goes back to 0
    // before the valid call.
    stored = 1;
    EXPECT_EQ(linestore_parse(text, strlen(text), &lines, &n, &store, &stored, &content),
              QRV_EINVAL);
    stored = 0;
    // The length rules, not the terminator: with 0 the text is not read, and the call succeeds
    // without lines or items.
    ASSERT_EQ(linestore_parse(text, 0, &lines, &n, &store, &stored, &content), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(store, nullptr);
    // The line array is the caller's to free even without lines; the store stayed null.
    quvlib_free(lines, nullptr);
}

TEST(LineStore, AddLineAndGrowth) {
    T_parsed_line item{};
    int n = 0;
    T_parsed_line* ls = nullptr;
    T_parsed_line dummy{};
    EXPECT_EQ(linestore_addline(&dummy, &n, &item), nullptr); /* a store without items */
    n = 1;
    EXPECT_EQ(linestore_addline(nullptr, &n, &item), nullptr); /* items without a store */
    EXPECT_EQ(linestore_addline(nullptr, nullptr, &item), nullptr);
    n = 0;
    for (int i = 0; i < 1000; i++) {
        item.lptr_po = i + 1;
        // Growing may move the store, so the returned pointer replaces the old one. The item is
        // copied in, which lets one variable serve all rounds.
        ls = linestore_addline(ls, &n, &item);
        ASSERT_NE(ls, nullptr);
    }
    ASSERT_EQ(n, 1000);
    // Checked after the last addition, so that items lost or reordered by a later growth show up.
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(ls[i].lptr_po, i + 1);
    linestore_free(ls, n);
}

TEST(LineStore, JoinLines) {
    const char* raw[] = {"a", "b\n", "", "c", nullptr};
    // With add set, "a" gains a line feed, "b\n" keeps its single one and "" becomes a bare one.
    // With remove set, the one in "b\n" goes, giving "abc". Zero lines give an empty string.
    const struct {
        int first, num, remove, add;
        const char* want;
    } cases[] = {
        {0, 4, 0, 1, "a\nb\n\nc\n"}, {1, 0, 0, 1, ""},      {0, 4, 1, 0, "abc"},
        {0, 4, 0, 0, "ab\nc"},       {2, 9, 0, 1, "\nc\n"}, /* stops at the array's end */
    };
    for (const auto& c : cases) {
        char* t = join_lines(c.first, c.num, raw, c.remove, c.add);
        EXPECT_STREQ(t, c.want) << c.first << "," << c.num;
        quvlib_free(t, nullptr);
    }
    // Without an array the result is null, unlike the empty string for zero lines.
    EXPECT_EQ(join_lines(0, 1, nullptr, 0, 1), nullptr);
}
