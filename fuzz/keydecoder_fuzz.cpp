// Any terminal input, with the escape timeout anywhere: the decoder never
// crashes and never leaves a prefix byte without its scan code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pc/keydecoder.h"

namespace {

std::string DecodeAll(const uint8_t *p, std::size_t n, std::size_t uTimeoutAt)
{
    pcimpl::KeyDecoder d;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == uTimeoutAt && d.Pending())
            d.Timeout(out);
        d.Feed(p[i], out);
    }
    if (d.Pending())
        d.Timeout(out);
    return out;
}

void CheckPrefixes(const std::string &s)
{
    for (std::size_t k = 0; k < s.size(); ++k) {
        const auto u = static_cast<uint8_t>(s[k]);
        if (u == 0x00 || u == 0xE0) {
            if (k + 1 >= s.size())
                std::abort();
            ++k;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    CheckPrefixes(DecodeAll(data, size, size));
    if (size > 0)
        CheckPrefixes(DecodeAll(data, size, data[0] % size));
    return 0;
}
