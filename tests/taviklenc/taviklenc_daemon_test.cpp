/* taviklenc_daemon_test.cpp -- tavikwd carries the scrambler compiled in and
 * neither links the shared library nor names it. */
#include "elf_util.h"

#include <gtest/gtest.h>

namespace {

TEST(TaviklencInDaemon, CompiledInNotLinked)
{
    for (const auto& lib : dynamic_entries(TAVIKWD_BIN, "NEEDED"))
        EXPECT_EQ(lib.find("taviklenc"), std::string::npos) << lib;
    EXPECT_EQ(defined_symbols(TAVIKWD_BIN, {"--defined-only"}).count("taviklenc_decode"), 1u);
    EXPECT_EQ(read_file(TAVIKWD_BIN).find("libtaviklenc"), std::string::npos);
}

} // namespace
