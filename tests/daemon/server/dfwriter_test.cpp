/* dfwriter_test.cpp -- the data file sent to a device: entries placed
 * under their headers, rendered with the header counts, byte for byte;
 * texts the agent would read as headers refused. */
#include <string>
#include <vector>

#include "../ingest/dftest.h"
#include "dfwriter.h"

/* One entry as the device export adds it. */
struct Entry {
    T_sections sect;
    T_subsections subsect; /* SUBSECT_NONE: section level */
    const char* text;
};

// Keeps one line store, ls with its length count, that add() grows and render() reads. Both are
// handed by address to the writer functions, so a test can watch count to see whether a refused
// call left lines behind.
class Writer : public DataLog {
  protected:
    T_parsed_line* ls = nullptr;
    int count = 0;
    // Tests read nothing from it, but linestore_add_entry answers a null pointer in this place
    // with QRV_EINVAL.
    char** unused = nullptr;

    void TearDown() override {
        linestore_free(ls, count);
        DataLog::TearDown();
    }
    int add(const Entry& e) {
        T_var_value v{};
        v.type = TVT_STR;
        // The entry gets its own heap copy. After success the copy stays with the store; after a
        // refusal it still belongs to add(), which frees it before returning the code.
        v.str = quvlib_strdup(e.text, nullptr);
        int rc = linestore_add_entry(&ls, &unused, &count, e.sect, e.subsect, REL_PART,
                                     e.subsect == SUBSECT_NONE ? REL_NONE : REL_PART, &v);
        if (rc != 0)
            quvlib_free(v.str, nullptr);
        return rc;
    }
    /* The rendered lines joined as the export joins them. */
    std::string render() {
        char** out = nullptr;
        // A negative result, such as QRV_EEMPTY for an empty store, runs the loop zero times and
        // gives an empty string.
        int n = linestore_expand(ls, &out, count);
        std::string text;
        for (int i = 0; i < n; i++) {
            text += out[i];
            // Lines that already end in a line feed are left alone. For "l1\nl2" only the last
            // piece lacks one, so the file still ends in exactly one.
            if (text.back() != '\n')
                text += '\n';
            quvlib_free(out[i], nullptr);
        }
        quvlib_free(out, nullptr);
        return text;
    }
};

TEST_F(Writer, Renders) {
    const Entry host_a{SECT_STAT, SUBSECT_C_HOSTNAME, "a"},
        host_b{SECT_STAT, SUBSECT_C_HOSTNAME, "b"}, reboot{SECT_CMDS, SUBSECT_NONE, "REBOOT"},
        timeset{SECT_CMDS, SUBSECT_NONE, "TIMESET 1"}, sys{SECT_STAT, SUBSECT_S_SYS, "s"},
        stat_line{SECT_STAT, SUBSECT_NONE, "x"}, two{SECT_CMDS, SUBSECT_NONE, "l1\nl2"},
        var{SECT_VARS, SUBSECT_NONE, "g_time_ping=60"};
    // A section's number counts every line below it, subsection headers included: one host name
    // gives STAT|2, the HOSTNAME header plus "a", while HOSTNAME itself counts 1. With host_a and
    // sys it is STAT|4, two headers and two texts.
    const struct {
        const char* what;
        std::vector<Entry> entries;
        const char* file;
    } cases[] = {
        {"two commands", {reboot, timeset}, "<<< CMDS|2 >>>\nREBOOT\nTIMESET 1\n"},
        {"host name, then a command",
         {host_a, reboot},
         "<<< STAT|2 >>>\n<<- HOSTNAME|1 ->>\na\n<<< CMDS|1 >>>\nREBOOT\n"},
        {"a second entry of a subsection",
         {host_a, reboot, host_b},
         "<<< STAT|3 >>>\n<<- HOSTNAME|2 ->>\na\nb\n<<< CMDS|1 >>>\nREBOOT\n"},
        {"a text of two lines, the last without LF", {two}, "<<< CMDS|2 >>>\nl1\nl2\n"},
        {"a section-level entry after a subsection",
         {host_a, stat_line},
         "<<< STAT|3 >>>\nx\n<<- HOSTNAME|1 ->>\na\n"},
        {"a new subsection at the end of its section",
         {host_a, reboot, sys, var},
         "<<< STAT|4 >>>\n<<- HOSTNAME|1 ->>\na\n<<- SYS|1 ->>\ns\n<<< CMDS|1 >>>\nREBOOT\n"
         "<<< VARS|1 >>>\ng_time_ping=60\n"},
    };
    for (const auto& c : cases) {
        // Every case starts from an empty store, so pointer and count are cleared together before
        // add() uses them again.
        linestore_free(ls, count);
        ls = nullptr;
        count = 0;
        for (const Entry& e : c.entries)
            ASSERT_EQ(add(e), 0) << c.what;
        std::string file = render();
        EXPECT_EQ(file, c.file) << c.what;
        int text_lines = 0;
        // Steps from line start to line start and counts those not beginning with "<<": the first
        // case has three lines and yields 2. It ends only because render() closes the text with a
        // line feed; without one, npos + 1 would wrap to 0 and start over.
        for (size_t at = 0; at < file.size(); at = file.find('\n', at) + 1)
            text_lines += file.compare(at, 2, "<<") != 0;
        Parsed back(file); /* the reader takes every text line back */
        EXPECT_EQ(back.content, text_lines) << c.what;
    }
}

/* A text that holds a line feed followed by a header line would reach the
 * agent as a header of its own: such texts, and CRs, are refused. */
TEST_F(Writer, HeaderInValueRefused) {
    // The second text shows that a marker is refused in the middle of a line too, not just at its
    // start.
    const char* refused[] = {"host\n<<< CMDS|1 >>>\nREBOOT", "a <<- SYS|1 ->>", "name\r",
                             "<<< VARS|1 >>>"};
    for (const char* t : refused) {
        EXPECT_EQ(add({SECT_STAT, SUBSECT_C_HOSTNAME, t}), QRV_EINVDATA) << t;
        // Not even the STAT and HOSTNAME headers may remain after a refusal, or the file would
        // announce an empty section.
        EXPECT_EQ(count, 0) << t;
    }
    EXPECT_TRUE(logged("Refusing data-file entry"));
    // Closing markers alone open no header, so this text passes unchanged.
    ASSERT_EQ(add({SECT_CMDS, SUBSECT_NONE, "REBOOT >>> ->>"}), 0);
    EXPECT_EQ(render(), "<<< CMDS|1 >>>\nREBOOT >>> ->>\n");
}

TEST_F(Writer, Arguments) {
    T_var_value v{};
    v.type = TVT_STR;
    // A literal will do, since each call below that receives v is expected to refuse it and so
    // never takes it over for freeing.
    v.str = const_cast<char*>("x");
    EXPECT_EQ(
        linestore_add_entry(&ls, &unused, &count, SECT_NONE, SUBSECT_NONE, REL_PART, REL_NONE, &v),
        QRV_EINVAL);
    EXPECT_EQ(
        linestore_add_entry(&ls, &unused, &count, SECT_MAX, SUBSECT_NONE, REL_PART, REL_NONE, &v),
        QRV_EINVAL);
    EXPECT_EQ(
        linestore_add_entry(&ls, nullptr, &count, SECT_CMDS, SUBSECT_NONE, REL_PART, REL_NONE, &v),
        QRV_EINVAL);
    char** out = nullptr;
    EXPECT_EQ(linestore_expand(ls, &out, count), QRV_EEMPTY);
    // In an empty store position 1 lies beyond the end, while -1 appends, as the successful call
    // below shows.
    EXPECT_EQ(ls_add_header(&ls, &count, 1, SECT_CMDS, SUBSECT_NONE), QRV_EINVAL);
    EXPECT_EQ(ls_add_header(&ls, &count, -1, SECT_NONE, SUBSECT_NONE), QRV_EINVAL);
    ASSERT_EQ(ls_add_header(&ls, &count, -1, SECT_CMDS, SUBSECT_NONE), 0);
    EXPECT_EQ(ls_add_content(&ls, &count, 0, &v, nullptr, PROCESS_DIRUSE_KEY), QRV_EINVAL);
    EXPECT_EQ(ls_move(&ls, &count, 1, 1), QRV_EINVAL);
    EXPECT_EQ(ls_move(&ls, &count, 0, 0), QRV_EINVAL);

    /* A value that is no text leaves an unknown item, skipped when rendering. */
    T_var_value num{};
    num.type = TVT_NUM;
    EXPECT_EQ(ls_add_content(&ls, &count, -1, &num, nullptr, PROCESS_DIRUSE_KEY), QRV_EINVDATA);
    // The item is appended although the call reports an error: header plus unknown item make 2,
    // yet the header is rendered with a count of 0.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ls[1].type, TDC_UNKNOWN);
    EXPECT_TRUE(logged("String type required for creating TDC_TEXT item in datafile."));
    EXPECT_EQ(render(), "<<< CMDS|0 >>>\n");

    // The output pointer must be null on entry; an array already held there is refused.
    char* held[] = {nullptr};
    out = held;
    EXPECT_EQ(linestore_expand(ls, &out, count), QRV_EINVAL);
    EXPECT_EQ(expand_sec_subsec_header(&ls[1], 1), nullptr);
    EXPECT_TRUE(logged("Invalid Data-Content type when generating section/subsection header."));
    EXPECT_EQ(expand_sec_subsec_header(nullptr, 1), nullptr);
}

// Each piece keeps its line feed and a missing last one is added. "a\n\n" gives "a\n" and "\n",
// with no further empty piece after the final feed.
TEST(StringArray, Lines) {
    const struct {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {nullptr, {}}, {"", {}}, {"a", {"a\n"}}, {"a\nb", {"a\n", "b\n"}}, {"a\n\n", {"a\n", "\n"}},
    };
    for (const auto& c : cases) {
        char** arr = nullptr;
        int n = stringarray_nl(c.text, &arr);
        std::vector<std::string> got;
        for (int i = 0; i < n; i++) {
            got.push_back(arr[i]);
            quvlib_free(arr[i], nullptr);
        }
        EXPECT_EQ(got, c.lines) << (c.text ? c.text : "(null)");
        // With no lines, no array is allocated either, so null and "" leave arr untouched.
        EXPECT_EQ(arr == nullptr, n == 0);
        quvlib_free(arr, nullptr);
    }
    EXPECT_EQ(stringarray_nl("a", nullptr), QRV_EINVAL);
}
