/* elf_util.h -- what the binutils say about a built binary: its defined
 * symbols and its dynamic section. */
#pragma once

#include "testutil.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

/* Names of the symbols that nm lists for path with the given options. */
inline std::set<std::string> defined_symbols(const std::string& path,
                                             const std::vector<std::string>& options)
{
    std::vector<std::string> argv = {TAVIK_NM};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string addr, type, name;
        if (f >> addr >> type >> name)
            names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

/* Values of the dynamic entries of one tag ("NEEDED", "SONAME"). */
inline std::vector<std::string> dynamic_entries(const std::string& path, const std::string& tag)
{
    RunResult r = run_program({TAVIK_READELF, "-d", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> values;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(" + tag + ")") == std::string::npos)
            continue;
        const size_t open = line.find('['), close = line.rfind(']');
        if (open != std::string::npos && close > open)
            values.push_back(line.substr(open + 1, close - open - 1));
    }
    return values;
}
