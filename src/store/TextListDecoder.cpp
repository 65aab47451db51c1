/*
 * Collects the strings of a JSON array straight from parser events. The plain walker tries the
 * text first, and the library's parser takes over when that walk does not succeed. Both drive the
 * same kind of handler, which notes unsuitable content in a flag and lets parsing go on.
 */
#include "store/TextListDecoder.hpp"

#include "shared/Json.hpp"
#include "store/JSONScalar.hpp"
#include "store/PlainJSONWalker.hpp"

namespace ordax {

namespace {

class TextListHandler : public JSONScalarEvents<TextListHandler> {
  public:
    // Moves the texts out, so it is called once, after parsing. An empty array gives an empty
    // list, not an absent one.
    std::optional<std::vector<std::string>> result() {
        if (!list_ || refused_) {
            return std::nullopt;
        }
        return std::move(texts_);
    }

    bool key(std::string&) { return true; }

  private:
    friend class JSONScalarEvents<TextListHandler>;

    bool scalar(const JSONScalar& value) {
        if (passing_ > 0) {
            return true;
        }
        if (inList_ && value.text) {
            texts_.push_back(std::move(*value.text));
        } else {
            refused_ = true;
        }
        return true;
    }

    // For ["a",{"b":[1]}] the object sets passing_ to 1 and the inner array to 2; their two ends
    // bring it back to 0, and the last end closes the list.
    bool nested(bool object) {
        if (passing_ > 0) {
            ++passing_;
        } else if (!list_ && !object) {
            list_ = true;
            inList_ = true;
        } else {
            refused_ = true;
            passing_ = 1;
        }
        return true;
    }

    bool end() {
        if (passing_ > 0) {
            --passing_;
        } else {
            inList_ = false;
        }
        return true;
    }

    std::vector<std::string> texts_;
    // How deep the parser is inside a value that is passed over unread.
    int passing_ = 0;
    bool list_ = false;
    bool inList_ = false;
    bool refused_ = false;
};

}  // namespace

std::optional<std::vector<std::string>> TextListDecoder::decode(std::string_view text) {
    {
        TextListHandler handler;
        if (PlainJSONWalker(text, handler).walk()) {
            return handler.result();
        }
    }
    // Not in the plain form this program writes: the library's parser reads it from the start.
    TextListHandler handler;
    // Uses a fresh handler, since texts gathered by the abandoned walk would otherwise appear
    // twice.
    if (!Json::sax_parse(text, &handler)) {
        return std::nullopt;
    }
    return handler.result();
}

}  // namespace ordax
