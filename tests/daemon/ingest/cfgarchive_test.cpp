/* cfgarchive_test.cpp -- one entry of an archive made here with tar, read
 * as lines; and KEY=value lines as a map. */
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cfgarchive.h"
#include "dftest.h"

// Checks how one archive entry becomes an array of lines and how KEY=value lines become a map.
// Most tests pack files with the system tar, or build the tar bytes by hand, and pass them in
// memory through the fixture's read(), which copies the result and frees the original. FromFile
// calls the reader directly, to give it a path and bad arguments. Size limits are tried just at or
// below the limit and just above it.
static const char* const entry = "etc/config/defaults";

class Archive : public DataLog {
  protected:
    TempDir work;
    std::string tree = work.path + "/tree";

    /* Packs the files (path below the tree, content) with the tar options. */
    std::string pack(const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& opts) {
        // The options must end in f, since the archive path follows as its argument; -C makes the
        // entry names relative to the tree.
        std::vector<std::string> argv = {"/usr/bin/tar", opts, work.path + "/a", "-C", tree};
        for (const auto& [path, text] : files) {
            // Each path needs a slash: without one, rfind() gives npos and the file's own name
            // would be created as a directory.
            std::filesystem::create_directories(tree + "/" + path.substr(0, path.rfind('/')));
            write_file(tree + "/" + path, text);
            argv.push_back(path);
        }
        RunResult r = run_program(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        // The tree goes so that the next pack() starts empty; the archive "a" stays until it is
        // overwritten, and FromFile reads it from there.
        std::filesystem::remove_all(tree);
        return read_file(work.path + "/a");
    }
    struct Read {
        int rc;
        std::vector<std::string> lines;
        // Tells an empty entry from a failure, as both come back without lines.
        bool array_null;
    };
    static Read read(const std::string& archive, const char* target) {
        char** array = nullptr;
        int elems = 0;
        Read out;
        out.rc = archive_arraylines(nullptr, &array, &elems, archive.data(), archive.size(),
                                    nullptr, target, 0);
        out.array_null = array == nullptr;
        for (int i = 0; i < elems; i++)
            out.lines.push_back(array[i]);
        // The text of all lines is released through the first pointer, so array[0] is freed before
        // the array that holds it. This also runs for an empty entry, where elems is 0 but the
        // array is not null.
        if (array)
            quvlib_free(array[0], nullptr);
        quvlib_free(array, nullptr);
        return out;
    }
};

TEST_F(Archive, Entries) {
    // The wanted entry is packed second, so the reader has to pass over etc/other; a null target
    // takes that first one instead.
    const std::vector<std::pair<std::string, std::string>> files = {{"etc/other", "X=1\n"},
                                                                    {entry, "A=1\nB=two\n\nC=3"}};
    const std::vector<std::string> want = {"A=1", "B=two", "", "C=3"};
    const std::string tgz = pack(files, "-czf");
    const struct {
        const char* what;
        std::string archive;
        const char* target;
        int rc;
        std::vector<std::string> lines;
    } cases[] = {
        {"entry of a tgz, last line without LF", tgz, entry, 0, want},
        {"plain tar", pack(files, "-cf"), entry, 0, want},
        {"first entry", tgz, nullptr, 0, {"X=1"}},
        {"entry missing", tgz, "etc/none", QRV_EFAIL, {}},
        {"truncated", tgz.substr(0, tgz.size() / 2), entry, QRV_EFAIL, {}},
        {"not an archive", std::string("A=1\nB=2\n"), entry, QRV_EFAIL, {}},
        {"bzip2 is not read", pack(files, "-cjf"), entry, QRV_EFAIL, {}},
        {"empty entry", pack({{entry, ""}}, "-czf"), entry, 0, {}},
    };
    for (const auto& c : cases) {
        Read r = read(c.archive, c.target);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.lines, c.lines) << c.what;
        EXPECT_EQ(r.array_null, c.rc != 0) << c.what;
    }
}

TEST_F(Archive, SizeCap) {
    // Exactly the largest size, with the only LF as its last byte, makes one line. One byte more
    // and the entry is refused as a whole, not cut.
    std::string at_cap(ARCHIVE_ENTRY_MAX, 'x');
    at_cap[ARCHIVE_ENTRY_MAX - 1] = '\n';
    Read r = read(pack({{entry, at_cap}}, "-czf"), entry);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.lines.size(), 1u);
    r = read(pack({{entry, at_cap + "y"}}, "-czf"), entry);
    EXPECT_EQ(r.rc, QRV_EFAIL);
    EXPECT_TRUE(r.array_null);
}

/* A ustar header block of a regular file, made here: tar cannot pack the
 * same empty file a hundred thousand times. */
static std::string tar_header(const std::string& name, size_t size) {
    // Zero filling ends the text fields with NUL and leaves unused ones empty. The name must fit
    // in the 100 bytes before the mode field.
    std::string h(512, '\0');
    memcpy(&h[0], name.data(), name.size());
    memcpy(&h[100], "0000644", 7);
    memcpy(&h[108], "0000000", 7);
    memcpy(&h[116], "0000000", 7);
    // Eleven octal digits and a NUL: 4 bytes become "00000000004".
    snprintf(&h[124], 12, "%011o", (unsigned)size);
    memcpy(&h[136], "00000000000", 11);
    h[156] = '0';
    memcpy(&h[257], "ustar", 6);
    memcpy(&h[263], "00", 2);
    // The checksum is taken over the whole block with its own field as blanks, so this comes after
    // the other fields are written and before the sum.
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    snprintf(&h[148], 8, "%06o", sum);
    h[155] = ' ';
    return h;
}

TEST_F(Archive, EmptyEntriesCountTowardsTheScanCap) {
    auto with_empties = [](long count) {
        std::string tar;
        for (long i = 0; i < count; i++)
            tar += tar_header("etc/empty", 0);
        std::string data = "K=v\n";
        // Data fills whole 512-byte blocks: the 4 bytes of "K=v" and LF are followed by 508 zeros.
        // Two zero blocks then end the archive.
        tar += tar_header(entry, data.size()) + data + std::string(512 - data.size(), '\0');
        return tar + std::string(1024, '\0');
    };
    EXPECT_EQ(read(with_empties(8), entry).lines, std::vector<std::string>{"K=v"});
    // An empty entry costs one 512-byte header and no data, so this many headers alone exceed the
    // cap before the wanted entry is reached.
    Read r = read(with_empties(ARCHIVE_SCAN_MAX / 512 + 1), entry);
    EXPECT_EQ(r.rc, QRV_EFAIL);
    EXPECT_TRUE(r.array_null);
}

TEST_F(Archive, FromFile) {
    // Called for the file it leaves on disk; the returned bytes are not needed.
    pack({{entry, "K=v\n"}}, "-czf");
    const std::string path = work.path + "/a";
    char** array = nullptr;
    int elems = 0;
    ASSERT_EQ(archive_arraylines(nullptr, &array, &elems, nullptr, 0, path.c_str(), entry, 10240),
              0);
    ASSERT_EQ(elems, 1);
    EXPECT_STREQ(array[0], "K=v");
    quvlib_free(array[0], nullptr);
    quvlib_free(array, nullptr);
    array = nullptr;
    elems = 0;

    EXPECT_EQ(archive_arraylines(nullptr, &array, &elems, nullptr, 0, (work.path + "/none").c_str(),
                                 entry, 10240),
              QRV_EFAIL);
    EXPECT_EQ(array, nullptr);
    EXPECT_TRUE(logged("Unable to open archive " + work.path + "/none"));

    EXPECT_EQ(archive_arraylines(nullptr, &array, &elems, nullptr, 0, nullptr, entry, 10240),
              QRV_EINVAL);
    EXPECT_EQ(archive_arraylines(nullptr, nullptr, &elems, "x", 1, nullptr, entry, 0), QRV_EINVAL);
    // A count that is not 0 on entry is refused as a bad argument; with a count of 0, bytes that
    // are no archive give QRV_EFAIL instead.
    elems = 1;
    EXPECT_EQ(archive_arraylines(nullptr, &array, &elems, "x", 1, nullptr, entry, 0), QRV_EINVAL);
}

static std::vector<std::pair<std::string, std::string>> as_list(const T_map_strstr* m) {
    return std::vector<std::pair<std::string, std::string>>(m->begin(), m->end());
}

TEST_F(Archive, KeyMap) {
    const std::string k65(65, 'k');
    const struct {
        const char* what;
        std::vector<std::string> lines;
        std::vector<std::pair<std::string, std::string>> map;
        const char* warning;
    } cases[] = {
        {"repeated keys keep every value",
         {"A=1", "A=2", "B="},
         {{"A", "1\n2"}, {"B", ""}},
         nullptr},
        {"a blank before '=' is skipped",
         {"A =1", "C=x  "},
         {{"C", "x"}},
         "Skipping data line 1 (A =1) - unable to parse key+value from it."},
        {"all lines bad", {"# comment", ""}, {}, "Skipping data line 2 () - unable"},
        {"a 65-character key is cut to 64", {k65 + "=v"}, {{k65.substr(0, 64), "v"}}, nullptr},
        {"texts, unquoted, in byte order",
         {"b=007", "a=\"q r\"", "B=1.5"},
         {{"B", "1.5"}, {"a", "q r"}, {"b", "007"}},
         nullptr},
    };
    for (const auto& c : cases) {
        // pajk() takes writable char pointers, so it gets copies and the table stays constant.
        std::vector<std::string> copies = c.lines;
        std::vector<char*> ptrs;
        for (std::string& l : copies)
            ptrs.push_back(l.data());
        T_map_strstr* m = pajk(nullptr, ptrs.data(), (int)ptrs.size());
        // Lines that are all bad still give a map, an empty one, which the caller deletes; null is
        // the answer to a missing array or a count of 0.
        ASSERT_NE(m, nullptr) << c.what;
        EXPECT_EQ(as_list(m), c.map) << c.what;
        if (c.warning) {
            EXPECT_TRUE(logged(c.warning)) << c.what;
        }
        delete m;
    }
    char* one[] = {nullptr};
    EXPECT_EQ(pajk(nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(pajk(nullptr, one, 0), nullptr);
}
