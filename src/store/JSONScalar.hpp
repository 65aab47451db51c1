#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ordax {

// One JSON scalar as the record readers take it: any number reads as a double, and as an
// integer only when it is whole and within 64 bits (3.0 is the integer 3); a text is only a text.
struct JSONScalar {
    std::optional<double> number;
    std::optional<std::int64_t> integer;
    std::string* text = nullptr;
    bool null = false;

    static JSONScalar other() { return {}; }
    static JSONScalar nullValue() { return {std::nullopt, std::nullopt, nullptr, true}; }
    static JSONScalar signedInteger(std::int64_t value);
    static JSONScalar unsignedInteger(std::uint64_t value);
    static JSONScalar floating(double value);
    static JSONScalar string(std::string& value);
};

// The JSON library's event interface for handlers that read values only as JSONScalar: the
// derived handler provides scalar(const JSONScalar&), nested(bool object), end() and
// key(std::string&).
template <class Derived>
class JSONScalarEvents {
  public:
    bool null() { return self().scalar(JSONScalar::nullValue()); }
    bool boolean(bool) { return self().scalar(JSONScalar::other()); }
    bool number_integer(std::int64_t value) {
        return self().scalar(JSONScalar::signedInteger(value));
    }
    bool number_unsigned(std::uint64_t value) {
        return self().scalar(JSONScalar::unsignedInteger(value));
    }
    bool number_float(double value, const std::string&) {
        return self().scalar(JSONScalar::floating(value));
    }
    bool string(std::string& value) { return self().scalar(JSONScalar::string(value)); }
    template <class Binary>
    bool binary(Binary&) {
        return self().scalar(JSONScalar::other());
    }
    bool start_object(std::size_t) { return self().nested(true); }
    bool start_array(std::size_t) { return self().nested(false); }
    bool end_object() { return self().end(); }
    bool end_array() { return self().end(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace ordax
