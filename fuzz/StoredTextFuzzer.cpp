// One stored JSON text read by each one-pass decoder of the samples' and control events' rows and
// by the JSON document read each replaces: a probe text (whole, and for its raw maps' keys only),
// a fans_json text and a list of flags.
// Both reads must give the same result for every text, written by this program or not, or an
// export would change its bytes with the reader. The document reads are the ones the decoders'
// own tests hold them to; a parser failure there is an absent result, while a decoder must never
// throw at all, as its callers do not expect it to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/FanTextDecoder.hpp"
#include "store/TextListDecoder.hpp"
#include "tests/store/StoredTextReadings.hpp"

namespace {

// A decoder's result, or an abort when it throws: no caller of these decoders catches.
template <class Decode>
auto withoutThrowing(Decode decode) {
    try {
        return decode();
    } catch (...) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (withoutThrowing([&] { return ordax::test::onePassProbeReading(text); }) !=
        ordax::test::documentProbeReading(text)) {
        std::abort();
    }
    // Handed from input to input, as a run's decoding hands it from row to row.
    static ordax::RawProbeMapKeys mapKeys;
    if (withoutThrowing([&] { return ordax::test::onePassProbeKeysReading(text, mapKeys); }) !=
        ordax::test::documentProbeKeysReading(text)) {
        std::abort();
    }
    if (withoutThrowing([&] { return ordax::FanTextDecoder::decode(text); }) !=
        ordax::test::documentFans(text)) {
        std::abort();
    }
    if (withoutThrowing([&] { return ordax::TextListDecoder::decode(text); }) !=
        ordax::test::documentTexts(text)) {
        std::abort();
    }
    return 0;
}
