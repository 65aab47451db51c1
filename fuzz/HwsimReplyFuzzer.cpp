// One reply body as the simulated machine's clients read it: as an SMC call frame, in place as a
// flat map (the power-management levels), and as a document. The in-place reader may refuse what
// the document reader takes, never the other way round, and what both read must agree field by
// field; a document re-encoded through the kept-buffer encoder must give nlohmann's own bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/hwsim/Hwsim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace platform = ordax::platform;
    const std::span<const std::uint8_t> body(data, size);
    const auto document = platform::decodeHwsimMessage(body);

    // Names read in place, with whether each value matched the document's. A repeated name
    // leaves only one of its values in the document, so only unique names are compared.
    std::map<std::string, std::vector<bool>> matches;
    const bool flat = platform::visitFlatHwsimReply(body, [&](const platform::HwsimField& field) {
        bool same = false;
        if (document) {
            const auto found = document->find(std::string(field.name));
            if (found == document->end()) {
                same = false;
            } else if (field.integer) {
                same = found->is_number_integer() &&
                       (found->is_number_unsigned() ? found->get<std::uint64_t>() ==
                                                          static_cast<std::uint64_t>(*field.integer)
                                                    : found->get<std::int64_t>() == *field.integer);
            } else if (field.bytes) {
                same = found->is_binary() &&
                       std::equal(field.bytes->begin(), field.bytes->end(),
                                  found->get_binary().begin(), found->get_binary().end());
            } else {
                same = !found->is_binary() && !found->is_structured();
            }
        }
        matches[std::string(field.name)].push_back(same);
        return true;
    });
    if (flat) {
        if (!document || !document->is_object()) {
            std::abort();
        }
        for (const auto& [name, results] : matches) {
            if (results.size() == 1 && !results.front()) {
                std::abort();
            }
        }
    }
    // An SMC call frame is never a document, and what its reader takes it writes back the same.
    if (const auto call = platform::readHwsimSmcCallFrame(body)) {
        if (document || call->block.size() > platform::kMaxHwsimSmcBlockBytes) {
            std::abort();
        }
        std::vector<std::uint8_t> again;
        platform::appendHwsimSmcCallFrame(again, call->word, call->block);
        if (!std::equal(again.begin(), again.end(), body.begin(), body.end())) {
            std::abort();
        }
    } else if (platform::isHwsimSmcCallFrame(body) &&
               body.size() >= platform::kHwsimSmcCallHeaderBytes &&
               body.size() - platform::kHwsimSmcCallHeaderBytes <=
                   platform::kMaxHwsimSmcBlockBytes) {
        std::abort();  // a well-formed frame refused
    }
    if (document) {
        std::vector<std::uint8_t> encoded;
        platform::CborAppender encoder(encoded);
        encoder.append(*document);
        if (encoded != platform::HwsimMessage::to_cbor(*document)) {
            std::abort();
        }
    }
    return 0;
}
