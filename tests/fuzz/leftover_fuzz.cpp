/* leftover_fuzz.cpp -- the file a stop keeps for the next start, read as a
 * start reads it: a text that is taken renders back to a text that reads
 * the same. */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "leftover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    T_leftover lo;
    if (leftover_parse((const char*)data, size, "2.0.2.0", &lo) != 0) {
        if (!lo.regs.empty() || !lo.vals.empty() || !lo.ifaces.empty() || !lo.sims.empty() ||
            !lo.profs.empty())
            abort(); /* a refused file leaves nothing behind */
        return 0;
    }
    std::string text = leftover_render(lo, "2.0.2.0");
    T_leftover again;
    if (leftover_parse(text.data(), text.size(), "2.0.2.0", &again) != 0 ||
        leftover_render(again, "2.0.2.0") != text)
        abort();
    return 0;
}
