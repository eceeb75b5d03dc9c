/* keyval_bench.cpp -- KEY=value lines parsed per second, for the line shapes
 * of data files and configuration files. */
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "mem.h"
#include "values.h"

static const char* const lines[] = {
    "SIGNAL_STRENGTH=-71",
    "UPTIME=1234567",
    "VOLTAGE=12.45",
    "HOSTNAME=\"router-lab-17\"",
    "SERIAL=ACZ1234567890",
    "BYTES_IN=18446744073709551000",
    "  DESCRIPTION=a longer free text value with blanks  ",
    "EMPTY=",
};

/* Parses into a copy of each line, with the key and text left in the line. */
static void BM_parse_keyval_inline(benchmark::State& state) {
    std::vector<std::string> work(std::begin(lines), std::end(lines));
    size_t i = 0;
    for (auto _ : state) {
        char line[128];
        const std::string& src = work[i++ % work.size()];
        memcpy(line, src.c_str(), src.size() + 1);
        char* key = nullptr;
        T_var_value val;
        int ret = parse_keyval(nullptr, line, &key, nullptr, 0, nullptr, &val, nullptr, 0, 0);
        benchmark::DoNotOptimize(ret);
        if (key < line || key >= line + sizeof line)
            quvlib_free(key, nullptr);
        if (val.type == TVT_STR && !(val.flags & VFLAG_STATIC))
            quvlib_free(val.str, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_parse_keyval_inline);

/* The configuration reader's way: read-only line, caller's buffers. */
static void BM_parse_keyval_buffers(benchmark::State& state) {
    size_t i = 0;
    const size_t n = sizeof lines / sizeof lines[0];
    for (auto _ : state) {
        char keybuf[65], strbuf[129];
        T_var_value val;
        int ret = parse_keyval(nullptr, const_cast<char*>(lines[i++ % n]), nullptr, keybuf,
                               sizeof keybuf, nullptr, &val, strbuf, sizeof strbuf,
                               PF_LINE_READONLY | PF_FILLBYSTRINGS | PF_SMALLBUFFFAIL);
        benchmark::DoNotOptimize(ret);
        benchmark::DoNotOptimize(val);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_parse_keyval_buffers);

BENCHMARK_MAIN();
