#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace ordax {

// Walks JSON texts of the plain form this program stores (ASCII, no escapes, shallow) and hands a
// JSON event handler the same events, with the same values, as the JSON library's own parser.
// It decides nothing about texts outside that form: walk() answers false on the first thing it
// is not sure of, and the caller then lets the library's parser read the text from its start
// (the handler may have seen some events by then). A stored probe text is read this way several
// times faster than through the library's character-by-character reader.
template <class Handler>
class PlainJSONWalker {
  public:
    PlainJSONWalker(std::string_view text, Handler& handler)
        : at_(text.data()), end_(text.data() + text.size()), handler_(handler) {}

    // True when the whole text was a JSON value in the plain form, every event delivered and
    // accepted by the handler.
    bool walk() {
        skipSpace();
        if (!value(0)) {
            return false;
        }
        skipSpace();
        return at_ == end_;
    }

  private:
    // Deeper texts are rare and left to the library, whose parser does not recurse.
    static constexpr int kDeepestNesting = 8;
    static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

    void skipSpace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
            ++at_;
        }
    }

    bool value(int depth) {
        if (at_ == end_) {
            return false;
        }
        switch (*at_) {
            case '{':
            case '[':
                return depth < kDeepestNesting && container(depth + 1, *at_ == '{');
            case '"':
                return string() && handler_.string(text_);
            case 't':
                return literal("true") && handler_.boolean(true);
            case 'f':
                return literal("false") && handler_.boolean(false);
            case 'n':
                return literal("null") && handler_.null();
            default:
                return number();
        }
    }

    // An object or an array, whichever the text opens here.
    bool container(int depth, bool object) {
        ++at_;
        if (!(object ? handler_.start_object(kUnknownSize) : handler_.start_array(kUnknownSize))) {
            return false;
        }
        const char close = object ? '}' : ']';
        skipSpace();
        bool more = at_ == end_ || *at_ != close;
        if (!more) {
            ++at_;
        }
        while (more) {
            skipSpace();
            if ((object && !key()) || !value(depth)) {
                return false;
            }
            skipSpace();
            if (at_ == end_) {
                return false;
            }
            more = *at_ == ',';
            if (!more && *at_ != close) {
                return false;
            }
            ++at_;
        }
        return object ? handler_.end_object() : handler_.end_array();
    }

    // A member's key and its colon.
    bool key() {
        if (at_ == end_ || *at_ != '"' || !string() || !handler_.key(text_)) {
            return false;
        }
        skipSpace();
        if (at_ == end_ || *at_ != ':') {
            return false;
        }
        ++at_;
        skipSpace();
        return true;
    }

    // Printable ASCII only: an escape, a control character or any byte beyond ASCII is for the
    // library to judge.
    bool string() {
        const char* const start = ++at_;
        while (at_ != end_ && *at_ != '"') {
            const auto c = static_cast<unsigned char>(*at_);
            if (c < 0x20 || c >= 0x7F || c == '\\') {
                return false;
            }
            ++at_;
        }
        if (at_ == end_) {
            return false;
        }
        text_.assign(start, at_);
        ++at_;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    static bool digit(const char* at, const char* end) {
        return at != end && *at >= '0' && *at <= '9';
    }

    const char* digits(const char* at) const {
        while (digit(at, end_)) {
            ++at;
        }
        return at;
    }

    // JSON's number grammar. A whole number is an integer when it fits 64 bits; the library
    // reads anything else, a number that overflows included.
    bool number() {
        const char* const start = at_;
        const char* at = start;
        if (at != end_ && *at == '-') {
            ++at;
        }
        if (!digit(at, end_)) {
            return false;
        }
        if (*at == '0') {
            ++at;
            if (digit(at, end_)) {
                return false;
            }
        } else {
            at = digits(at);
        }
        bool whole = true;
        if (at != end_ && *at == '.') {
            whole = false;
            ++at;
            if (!digit(at, end_)) {
                return false;
            }
            at = digits(at);
        }
        if (at != end_ && (*at == 'e' || *at == 'E')) {
            whole = false;
            ++at;
            if (at != end_ && (*at == '+' || *at == '-')) {
                ++at;
            }
            if (!digit(at, end_)) {
                return false;
            }
            at = digits(at);
        }
        at_ = at;
        if (whole && *start == '-') {
            std::int64_t integer = 0;
            const auto read = std::from_chars(start, at, integer);
            return read.ec == std::errc() && read.ptr == at && handler_.number_integer(integer);
        }
        if (whole) {
            std::uint64_t integer = 0;
            const auto read = std::from_chars(start, at, integer);
            return read.ec == std::errc() && read.ptr == at && handler_.number_unsigned(integer);
        }
        double floating = 0;
        const auto read = std::from_chars(start, at, floating);
        // Out of range (overflow or underflow) is the library's to judge.
        return read.ec == std::errc() && read.ptr == at && handler_.number_float(floating, empty_);
    }

    const char* at_;
    const char* const end_;
    Handler& handler_;
    std::string text_;
    const std::string empty_;
};

}  // namespace ordax
