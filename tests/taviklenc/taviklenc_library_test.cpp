/* taviklenc_library_test.cpp -- the shared library's interface to outside
 * programs: six exported functions, a soname, nothing linked but libc. */
#include "elf_util.h"

#include <gtest/gtest.h>

namespace {

TEST(TaviklencLibrary, ExportsExactlyTheSixFunctions)
{
    const std::set<std::string> expect = {
        "taviklenc_init",   "taviklenc_setkey",           "taviklenc_encode",
        "taviklenc_decode", "taviklenc_free_packed_data", "taviklenc_teardown",
    };
    // Comparing whole sets catches an extra export as well as a missing one.
    EXPECT_EQ(defined_symbols(TAVIKLENC_SO, {"-D", "--defined-only"}), expect);
}

TEST(TaviklencLibrary, HasSonameAndNeedsOnlyTheCLibrary)
{
    EXPECT_EQ(dynamic_entries(TAVIKLENC_SO, "SONAME"),
              std::vector<std::string>{"libtaviklenc.so.1"});
    for (const auto& lib : dynamic_entries(TAVIKLENC_SO, "NEEDED")) {
        // rfind with position 0 is a prefix test, so a sanitizer build's runtime passes whatever
        // version its soname ends in. libpthread is accepted because older glibc keeps threads in
        // a library of their own.
        const bool sanitizer = lib.rfind("libasan", 0) == 0 || lib.rfind("libubsan", 0) == 0 ||
                               lib.rfind("libtsan", 0) == 0;
        EXPECT_TRUE(lib == "libc.so.6" || lib == "libpthread.so.0" || sanitizer) << lib;
    }
}

} // namespace
