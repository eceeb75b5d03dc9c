/* cfgarchive_fuzz.cpp -- a received archive read for its entry and the
 * entry's lines made a key map; the first byte picks the entry. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cfgarchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const char* target = (data[0] & 1) ? "etc/config/defaults" : nullptr;
    char** lines = nullptr;
    int n = 0;
    int rc = archive_arraylines(nullptr, &lines, &n, data + 1, size - 1, nullptr, target, 0);
    if (rc != 0) {
        if (lines || n)
            abort();
        return 0;
    }
    size_t total = 0;
    for (int i = 0; i < n; i++)
        total += strlen(lines[i]) + 1;
    if (total > (size_t)ARCHIVE_ENTRY_MAX + 1)
        abort();
    T_map_strstr* map = pajk(nullptr, lines, n);
    if (map) {
        for (const auto& [k, v] : *map)
            if (k.empty() || k.size() > 64)
                abort();
        delete map;
    }
    quvlib_free(lines[0], nullptr);
    quvlib_free(lines, nullptr);
    return 0;
}
