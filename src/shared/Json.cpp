/*
 * Builds, reads, prints and parses the JSON used by the records. The writer collects checked
 * values into one object, and the reader fetches them by key, throwing an error that names the
 * record and key when something is missing or of the wrong type. Numbers must be finite on the way
 * out, since JSON has no form for infinity or not-a-number. The checks run both when a value is
 * stored and when a tree is printed, because a tree may also be built without the writer. The
 * optional readers are the required ones behind a presence test.
 */
#include "shared/Json.hpp"

#include <cmath>
#include <limits>

namespace ordax {

namespace {

std::string keyText(std::string_view key) {
    return std::string(key);
}

// Without this check the library would print such a number as null, and the loss would show only
// when the record is read again.
void requireFinite(double value, std::string_view key) {
    if (!std::isfinite(value)) {
        throw JSONEncodingError("Cannot encode non-finite number for key \"" + keyText(key) + "\"");
    }
}

// Visits nested arrays and objects recursively; only floating-point leaves can fail. The walk does
// not carry key names along, so the error quotes an empty key.
void requireFiniteTree(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float:
            requireFinite(value.get<double>(), "");
            break;
        case Json::value_t::array:
        case Json::value_t::object:
            for (const auto& element : value) {
                requireFiniteTree(element);
            }
            break;
        default:
            break;
    }
}

}  // namespace

// The check comes before the store, so a refused value leaves the object as it was. Writing a key
// a second time replaces its value.
JsonWriter& JsonWriter::number(std::string_view key, double value) {
    requireFinite(value, key);
    object_[keyText(key)] = value;
    return *this;
}

JsonWriter& JsonWriter::integer(std::string_view key, std::int64_t value) {
    object_[keyText(key)] = value;
    return *this;
}

JsonWriter& JsonWriter::boolean(std::string_view key, bool value) {
    object_[keyText(key)] = value;
    return *this;
}

JsonWriter& JsonWriter::text(std::string_view key, std::string_view value) {
    object_[keyText(key)] = std::string(value);
    return *this;
}

// Stored as seconds from the reference date, and by way of number(), so a date that is not finite
// is refused as well.
JsonWriter& JsonWriter::date(std::string_view key, Date value) {
    return number(key, referenceSeconds(value));
}

JsonWriter& JsonWriter::numbers(std::string_view key, const std::vector<double>& values) {
    // Starting from an explicit array makes an empty list print as [] and not as null, which the
    // reader would reject. It is attached only once every element has passed.
    Json array = Json::array();
    for (double value : values) {
        requireFinite(value, key);
        array.push_back(value);
    }
    object_[keyText(key)] = std::move(array);
    return *this;
}

JsonWriter& JsonWriter::texts(std::string_view key, const std::vector<std::string>& values) {
    object_[keyText(key)] = values;
    return *this;
}

JsonWriter& JsonWriter::numberMap(std::string_view key,
                                  const std::map<std::string, double>& values) {
    // An explicit object for the same reason: an empty map must print as {}. A bad entry is
    // reported under the key of the map, not under its own name.
    Json map = Json::object();
    for (const auto& [name, value] : values) {
        requireFinite(value, key);
        map[name] = value;
    }
    object_[keyText(key)] = std::move(map);
    return *this;
}

JsonWriter& JsonWriter::integers(std::string_view key, const std::vector<std::int64_t>& values) {
    object_[keyText(key)] = values;
    return *this;
}

// The value may be a whole nested record, so the entire tree is checked before it is moved in.
JsonWriter& JsonWriter::value(std::string_view key, Json value) {
    requireFiniteTree(value);
    object_[keyText(key)] = std::move(value);
    return *this;
}

double jsonNumber(const Json& value, std::string_view where) {
    if (!value.is_number()) {
        throw JSONDecodingError("Expected a number at " + keyText(where));
    }
    return value.get<double>();
}

// Takes both integer forms and whole floating-point numbers, and throws for anything that does not
// fit a signed 64-bit integer.
std::int64_t jsonInteger(const Json& value, std::string_view where) {
    if (value.is_number_integer()) {
        // The library keeps large positive integers unsigned, and get() would convert them without
        // a check: 9223372036854775808 would come out negative.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw JSONDecodingError("Integer out of range at " + keyText(where));
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // 3.0 is the integer 3; 3.5 is not an integer at all.
        const double number = value.get<double>();
        // The limits are -2^63, included, and 2^63, excluded, because the largest 64-bit integer
        // has no exact double. Infinity equals its own truncation and is stopped by these limits;
        // not-a-number fails the first comparison.
        if (std::trunc(number) == number && number >= -9.2233720368547758e18 &&
            number < 9.2233720368547758e18) {
            return static_cast<std::int64_t>(number);
        }
        throw JSONDecodingError("Expected an integer at " + keyText(where));
    }
    throw JSONDecodingError("Expected an integer at " + keyText(where));
}

// Rejecting anything but an object here lets the lookups below search by key without testing the
// type again.
JsonReader::JsonReader(const Json& object, std::string_view recordName)
    : object_(object), recordName_(recordName) {
    if (!object_.is_object()) {
        throw JSONDecodingError("Expected a JSON object for " + recordName_);
    }
}

// Always throws, with a text such as "FanLimits.minRPM: missing"; callers rely on it not
// returning.
void JsonReader::fail(std::string_view key, std::string_view problem) const {
    throw JSONDecodingError(recordName_ + "." + keyText(key) + ": " + std::string(problem));
}

// Treats a key holding null like a missing key. That is the rule for optional values, and
// required() does not share it.
const Json* JsonReader::find(std::string_view key) const {
    auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

bool JsonReader::has(std::string_view key) const {
    return find(key) != nullptr;
}

// A null value is returned as found, so the caller's type check reports it as the wrong type and
// not as missing.
const Json& JsonReader::required(std::string_view key) const {
    auto found = object_.find(key);
    if (found == object_.end()) {
        fail(key, "missing");
    }
    return *found;
}

// Integers are accepted too and converted, so 1200 and 1200.0 read alike.
double JsonReader::number(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_number()) {
        fail(key, "expected a number");
    }
    return value.get<double>();
}

// Shares the range and whole-number rules of jsonInteger, passing the record and key along for its
// error text.
std::int64_t JsonReader::integer(std::string_view key) const {
    return jsonInteger(required(key), recordName_ + "." + keyText(key));
}

bool JsonReader::boolean(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_boolean()) {
        fail(key, "expected a Boolean");
    }
    return value.get<bool>();
}

std::string JsonReader::text(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_string()) {
        fail(key, "expected a text");
    }
    return value.get<std::string>();
}

Date JsonReader::date(std::string_view key) const {
    return dateFromReferenceSeconds(number(key));
}

// One element of the wrong type fails the whole list; nothing is skipped. An empty array gives an
// empty vector, whereas a missing key throws.
std::vector<double> JsonReader::numbers(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_array()) {
        fail(key, "expected an array of numbers");
    }
    std::vector<double> result;
    result.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_number()) {
            fail(key, "expected an array of numbers");
        }
        result.push_back(element.get<double>());
    }
    return result;
}

std::vector<std::string> JsonReader::texts(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_array()) {
        fail(key, "expected an array of texts");
    }
    std::vector<std::string> result;
    result.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) {
            fail(key, "expected an array of texts");
        }
        result.push_back(element.get<std::string>());
    }
    return result;
}

// The result is ordered by name, whatever the order in the JSON text.
std::map<std::string, double> JsonReader::numberMap(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_object()) {
        fail(key, "expected an object of numbers");
    }
    std::map<std::string, double> result;
    for (const auto& [name, element] : value.items()) {
        if (!element.is_number()) {
            fail(key, "expected an object of numbers");
        }
        result.emplace(name, element.get<double>());
    }
    return result;
}

// Each element follows the jsonInteger rules, so 3.0 is accepted and 3.5 throws. The error names
// the list and not the position in it.
std::vector<std::int64_t> JsonReader::integers(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_array()) {
        fail(key, "expected an array of integers");
    }
    std::vector<std::int64_t> result;
    result.reserve(value.size());
    for (const auto& element : value) {
        result.push_back(jsonInteger(element, recordName_ + "." + keyText(key)));
    }
    return result;
}

// Only a missing key or null gives nothing; a value of another type still throws from number().
// The other optional readers below follow the same pattern.
std::optional<double> JsonReader::optionalNumber(std::string_view key) const {
    if (!has(key)) {
        return std::nullopt;
    }
    return number(key);
}

std::optional<std::int64_t> JsonReader::optionalInteger(std::string_view key) const {
    if (!has(key)) {
        return std::nullopt;
    }
    return integer(key);
}

std::optional<bool> JsonReader::optionalBoolean(std::string_view key) const {
    if (!has(key)) {
        return std::nullopt;
    }
    return boolean(key);
}

std::optional<std::string> JsonReader::optionalText(std::string_view key) const {
    if (!has(key)) {
        return std::nullopt;
    }
    return text(key);
}

namespace {

// The library refuses text that is not UTF-8 with an exception of its own;
// callers catch the one encoding error this file promises.
template <class AnyJson>
std::string dumped(const AnyJson& value) {
    try {
        return value.dump();
    } catch (const typename AnyJson::type_error&) {
        throw JSONEncodingError("Cannot encode text that is not valid UTF-8");
    }
}

}  // namespace

// The finite check has to come before printing, as printing itself would not object. The result is
// compact, without line breaks or indentation.
std::string encodeJSON(const Json& value) {
    requireFiniteTree(value);
    return dumped(value);
}

// Equal contents print the same text whatever order the keys were added in. Arrays keep their
// order, and the conversion builds a second copy of the tree.
std::string encodeJSONSortedKeys(const Json& value) {
    requireFiniteTree(value);
    // nlohmann's unordered form keeps every object's keys in a sorted map.
    return dumped(nlohmann::json(value));
}

// Turns the library's syntax error into the decoding error the readers also throw, keeping its
// message. Empty text counts as malformed.
Json parseJSON(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& error) {
        throw JSONDecodingError(std::string("Malformed JSON: ") + error.what());
    }
}

}  // namespace ordax
