#pragma once

#include <array>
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
    // The bytes a plain text holds as they are: printable ASCII but the quote and the backslash.
    static constexpr std::array<bool, 256> kPlainTextByte = [] {
        std::array<bool, 256> plain{};
        for (int c = 0x20; c < 0x7F; ++c) {
            plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
        }
        return plain;
    }();
    static constexpr std::array<double, 23> kPowersOfTen = {
        1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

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
        while (at_ != end_ && kPlainTextByte[static_cast<unsigned char>(*at_)]) {
            ++at_;
        }
        if (at_ == end_ || *at_ != '"') {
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
        if (simpleDecimal(start, at, floating)) {
            return handler_.number_float(floating, empty_);
        }
        const auto read = std::from_chars(start, at, floating);
        // Out of range (overflow or underflow) is the library's to judge.
        return read.ec == std::errc() && read.ptr == at && handler_.number_float(floating, empty_);
    }

    // A decimal without exponent whose digits make at most 2^53, with at most 22 of them after
    // the point, is one exact double divided by an exact power of ten; IEEE rounds that one
    // division exactly as a full decimal conversion rounds. Most stored numbers are such.
    static bool simpleDecimal(const char* start, const char* end, double& value) {
        const bool negative = *start == '-';
        std::uint64_t digits = 0;
        int count = 0;
        int afterPoint = -1;
        for (const char* at = start + (negative ? 1 : 0); at != end; ++at) {
            if (*at == '.') {
                afterPoint = 0;
                continue;
            }
            if (*at < '0' || *at > '9' || ++count > 19) {
                return false;
            }
            digits = digits * 10 + static_cast<std::uint64_t>(*at - '0');
            afterPoint += afterPoint >= 0 ? 1 : 0;
        }
        if (afterPoint < 0 || afterPoint >= static_cast<int>(kPowersOfTen.size()) ||
            digits > (std::uint64_t{1} << 53)) {
            return false;
        }
        value = static_cast<double>(digits) / kPowersOfTen[static_cast<std::size_t>(afterPoint)];
        value = negative ? -value : value;
        return true;
    }

    const char* at_;
    const char* const end_;
    Handler& handler_;
    std::string text_;
    const std::string empty_;
};

}  // namespace ordax
