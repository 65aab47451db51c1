#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/Date.hpp"
#include "shared/EnumText.hpp"
#include "shared/Error.hpp"

namespace ordax {

// Ordered: a record is written with its keys in the order of its fields, so
// what a person reads in a stored record follows the record's declaration.
// Readers never depend on the order.
using Json = nlohmann::ordered_json;

// A record holding a number JSON cannot carry (NaN, infinity) or text not in UTF-8.
class JSONEncodingError : public Error {
  public:
    using Error::Error;
};

// A missing required key, a value of the wrong type, an unknown raw text, or text that is not JSON.
class JSONDecodingError : public Error {
  public:
    using Error::Error;
};

// Builds one JSON object. Every number is checked as it is written, so a
// record holding a non-finite number fails to encode as a whole instead of
// coming out with a silent null.
class JsonWriter {
  public:
    JsonWriter& number(std::string_view key, double value);
    JsonWriter& integer(std::string_view key, std::int64_t value);
    JsonWriter& boolean(std::string_view key, bool value);
    JsonWriter& text(std::string_view key, std::string_view value);
    JsonWriter& date(std::string_view key, Date value);
    JsonWriter& numbers(std::string_view key, const std::vector<double>& values);
    JsonWriter& texts(std::string_view key, const std::vector<std::string>& values);
    JsonWriter& numberMap(std::string_view key, const std::map<std::string, double>& values);
    JsonWriter& integers(std::string_view key, const std::vector<std::int64_t>& values);
    JsonWriter& value(std::string_view key, Json value);

    // A list of nested records, each written with its own to_json.
    template <class T>
    JsonWriter& records(std::string_view key, const std::vector<T>& values) {
        Json array = Json::array();
        for (const T& element : values) {
            array.push_back(Json(element));
        }
        return value(key, std::move(array));
    }

    template <TextEnum E>
    JsonWriter& enumeration(std::string_view key, E value) {
        return text(key, toString(value));
    }

    // Absent optionals are left out.
    template <class T, class Put>
    JsonWriter& optional(std::string_view key, const std::optional<T>& value, Put put) {
        if (value) {
            (this->*put)(key, *value);
        }
        return *this;
    }
    JsonWriter& optionalNumber(std::string_view key, const std::optional<double>& value) {
        return optional(key, value, &JsonWriter::number);
    }
    JsonWriter& optionalInteger(std::string_view key, const std::optional<std::int64_t>& value) {
        return optional(key, value, &JsonWriter::integer);
    }
    JsonWriter& optionalText(std::string_view key, const std::optional<std::string>& value) {
        if (value) {
            text(key, *value);
        }
        return *this;
    }

    Json take() { return std::move(object_); }

  private:
    Json object_ = Json::object();
};

// Reads one JSON object strictly: required keys must be present with the right
// type; the optional readers accept a missing key or null as absent but still
// refuse a value of the wrong type. Unknown keys are ignored.
class JsonReader {
  public:
    JsonReader(const Json& object, std::string_view recordName);

    bool has(std::string_view key) const;  // present and not null
    const Json* find(std::string_view key) const;

    double number(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::string text(std::string_view key) const;
    Date date(std::string_view key) const;
    std::vector<double> numbers(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    std::map<std::string, double> numberMap(std::string_view key) const;
    std::vector<std::int64_t> integers(std::string_view key) const;

    std::optional<double> optionalNumber(std::string_view key) const;
    std::optional<std::int64_t> optionalInteger(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    std::optional<std::string> optionalText(std::string_view key) const;

    template <TextEnum E>
    E enumeration(std::string_view key) const {
        return enumFrom<E>(key, text(key));
    }
    template <TextEnum E>
    std::optional<E> optionalEnumeration(std::string_view key) const {
        auto raw = optionalText(key);
        if (!raw) {
            return std::nullopt;
        }
        return enumFrom<E>(key, *raw);
    }

    // A nested record read with its own from_json.
    template <class T>
    T record(std::string_view key) const {
        return required(key).template get<T>();
    }
    // A list of nested records; the list may be empty but not absent.
    template <class T>
    std::vector<T> records(std::string_view key) const {
        const Json& array = required(key);
        if (!array.is_array()) {
            fail(key, "expected an array of objects");
        }
        std::vector<T> result;
        result.reserve(array.size());
        for (const auto& element : array) {
            result.push_back(element.template get<T>());
        }
        return result;
    }
    template <class T>
    std::optional<T> optionalRecord(std::string_view key) const {
        const Json* found = find(key);
        if (found == nullptr) {
            return std::nullopt;
        }
        return found->get<T>();
    }

    [[noreturn]] void fail(std::string_view key, std::string_view problem) const;

  private:
    const Json& required(std::string_view key) const;

    template <TextEnum E>
    E enumFrom(std::string_view key, const std::string& raw) const {
        auto parsed = fromString<E>(raw);
        if (!parsed) {
            fail(key, "unknown raw value \"" + raw + "\"");
        }
        return *parsed;
    }

    const Json& object_;
    std::string recordName_;
};

// Element readers shared by JsonReader and by code that reads bare values.
double jsonNumber(const Json& value, std::string_view where);
std::int64_t jsonInteger(const Json& value, std::string_view where);

// Text form of a JSON value; throws JSONEncodingError for a non-finite number
// (JsonWriter never writes one) or text not in UTF-8 anywhere in the tree.
std::string encodeJSON(const Json& value);
// The same, with the keys of every object in ascending order, for stored
// columns whose readers compare text.
std::string encodeJSONSortedKeys(const Json& value);
// Parses text; malformed text throws JSONDecodingError.
Json parseJSON(std::string_view text);

template <class T>
std::string encodeJSONText(const T& record) {
    return encodeJSON(Json(record));
}

template <class T>
T decodeJSONText(std::string_view text) {
    return parseJSON(text).get<T>();
}

}  // namespace ordax
