// The keyed archive and frame format that both ends of a connection share.

#include <algorithm>
#include <limits>

#include "platform/xpc/Connection.hpp"

namespace ordax::platform::xpc {

namespace {

// Converts Value trees to class-tagged JSON and back, and wraps argument lists in CBOR messages.
// On the way out, encodeArguments checks values against a method's signature, encodeObject
// archives the object arguments, encodeFrame serialises the result and lengthPrefixed prepares it
// for the stream. On the way in, decodeFrame checks the envelope first, and decodeArguments then
// needs the signature to check each argument, handing objects to decodeObject with the classes
// allowed at that position. Encoding and frame problems surface as XPCError, while the keyed
// lookups of KeyedUnarchiver fall back to defaults.
constexpr std::string_view kClassKey = "class";
constexpr std::string_view kValueKey = "value";
constexpr std::string_view kItemsKey = "items";
constexpr std::string_view kKeysKey = "keys";

// Used on the decoding paths. Because it cannot return, callers may dereference a pointer right
// after the check that refuses null.
[[noreturn]] void refuse(const std::string& problem) {
    throw XPCError("refused archive: " + problem);
}

// The pointer refers into `object` and must not outlive it. A key that is present with a JSON null
// still gives a non-null pointer, so only absence reads as nullptr.
const Json* member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// JSON numbers keep signed and unsigned integers as separate kinds, and both are accepted here. An
// unsigned 5 gives 5, an unsigned 9223372036854775808 gives nullopt because it is one past the
// int64 maximum, and floats, Booleans and text give nullopt too.
std::optional<std::int64_t> integerOf(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        auto raw = value.get<std::uint64_t>();
        // Compared as unsigned before the cast; casting first would turn large values negative.
        if (raw <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(raw);
        }
    }
    return std::nullopt;
}

// `depth` is 0 for an argument and grows by one for each enclosing array, so a value at exactly
// kMaxNesting still passes and the next level throws. The check also bounds the recursion.
Json encodeObject(const Value& value, std::size_t depth) {
    if (depth > kMaxNesting) {
        throw XPCError("value nests too deeply to send");
    }
    struct Visitor {
        std::size_t depth;
        Json operator()(std::monostate) const { return nullptr; }
        // Booleans, integers and reals share one class name. decodeObject tells them apart again
        // by the JSON kind of the stored value, so nothing may convert `v` on the way.
        Json operator()(bool v) const { return boxed(kNumberClass, v); }
        Json operator()(std::int64_t v) const { return boxed(kNumberClass, v); }
        Json operator()(double v) const { return boxed(kNumberClass, v); }
        Json operator()(const std::string& v) const { return boxed(kStringClass, v); }
        Json operator()(const Array& items) const {
            Json encoded = Json::array();
            for (const Value& item : items) {
                // decodeObject refuses nil items, so the sender fails here with a local error
                // instead of having the peer reject the message.
                if (item.isNil()) {
                    throw XPCError("an array cannot carry nil");
                }
                encoded.push_back(encodeObject(item, depth + 1));
            }
            Json object = Json::object();
            object[std::string(kClassKey)] = kArrayClass;
            object[std::string(kItemsKey)] = std::move(encoded);
            return object;
        }
        Json operator()(const ObjectPtr& object) const {
            if (!object) {
                return nullptr;
            }
            Json keys = Json::object();
            // The object writes its fields through the archiver, so `keys` may be moved into the
            // result only after encode has returned.
            KeyedArchiver archiver(keys);
            object->encode(archiver);
            Json encoded = Json::object();
            encoded[std::string(kClassKey)] = object->className();
            encoded[std::string(kKeysKey)] = std::move(keys);
            return encoded;
        }
        static Json boxed(std::string_view className, Json value) {
            Json object = Json::object();
            object[std::string(kClassKey)] = className;
            object[std::string(kValueKey)] = std::move(value);
            return object;
        }
    };
    return std::visit(Visitor{depth}, value.storage());
}

// The class name is checked against `classes` before any of the value's content is read. The same
// set applies to array items, so an array of text needs both the array and the string class
// allowed. `nullable` covers this value alone and is not passed down to items.
Value decodeObject(const Json& encoded, const ClassSet& classes, bool nullable, std::size_t depth) {
    if (depth > kMaxNesting) {
        refuse("nesting too deep");
    }
    // Nil carries no class name, so it has to be settled before the class lookup.
    if (encoded.is_null()) {
        if (!nullable) {
            refuse("nil where an object is required");
        }
        return Value();
    }
    if (!encoded.is_object()) {
        refuse("object expected");
    }
    const Json* name = member(encoded, kClassKey);
    if (name == nullptr || !name->is_string()) {
        refuse("object without a class name");
    }
    const auto& className = name->get_ref<const std::string&>();
    if (!classes.allows(className)) {
        refuse("class " + className + " is not allowed here");
    }
    if (className == kStringClass) {
        const Json* text = member(encoded, kValueKey);
        if (text == nullptr || !text->is_string()) {
            refuse("text without a text value");
        }
        return Value(text->get<std::string>());
    }
    if (className == kNumberClass) {
        const Json* number = member(encoded, kValueKey);
        if (number == nullptr) {
            refuse("number without a value");
        }
        // The stored JSON kind decides the result: true stays a bool, 2.0 becomes a double and 2
        // an int64.
        if (number->is_boolean()) {
            return Value(number->get<bool>());
        }
        if (number->is_number_float()) {
            return Value(number->get<double>());
        }
        if (auto integer = integerOf(*number)) {
            return Value(*integer);
        }
        // Reached by text, null and containers, and by unsigned integers above the int64 maximum.
        refuse("number of an unknown kind");
    }
    if (className == kArrayClass) {
        const Json* items = member(encoded, kItemsKey);
        if (items == nullptr || !items->is_array()) {
            refuse("array without items");
        }
        // Checked before the reserve and the recursion, so an overlong list costs neither.
        if (items->size() > kMaxArrayCount) {
            refuse("array too long");
        }
        Array decoded;
        decoded.reserve(items->size());
        for (const Json& item : *items) {
            decoded.push_back(decodeObject(item, classes, false, depth + 1));
        }
        return Value(std::move(decoded));
    }
    // A name can be allowed without having a decoder, since the one-argument allow records the
    // name only. The built-in classes have returned by now and need none.
    const ClassSet::Decoder* decoder = classes.decoder(className);
    if (decoder == nullptr) {
        refuse("class " + className + " has no decoder");
    }
    const Json* keys = member(encoded, kKeysKey);
    // An object that was sent without keys decodes as if its map were empty. Being static, the
    // empty map outlives any reference the unarchiver takes to it.
    static const Json kNoKeys = Json::object();
    if (keys != nullptr && !keys->is_object()) {
        refuse("object keys are not a map");
    }
    ObjectPtr object = (*decoder)(KeyedUnarchiver(keys == nullptr ? kNoKeys : *keys));
    if (!object) {
        refuse("class " + className + " did not decode");
    }
    return Value(std::move(object));
}

}  // namespace

// ---------------------------------------------------------------- keyed coders

void KeyedArchiver::encodeInt64(std::string_view key, std::int64_t value) {
    // Encoding the same key twice keeps the last value, here and in the other encode methods.
    keys_[std::string(key)] = value;
}
void KeyedArchiver::encodeDouble(std::string_view key, double value) {
    keys_[std::string(key)] = value;
}
void KeyedArchiver::encodeBool(std::string_view key, bool value) {
    keys_[std::string(key)] = value;
}
void KeyedArchiver::encodeString(std::string_view key, std::string_view value) {
    keys_[std::string(key)] = std::string(value);
}

// The decode methods build on this lookup and do not throw for a missing key or a wrong type; they
// return 0, 0.0, false or empty text. A decoder that must tell an absent key from a stored zero
// has to ask containsValue, which looks at presence and not at type.
const Json* KeyedUnarchiver::find(std::string_view key) const {
    return keys_.is_object() ? member(keys_, key) : nullptr;
}
bool KeyedUnarchiver::containsValue(std::string_view key) const {
    return find(key) != nullptr;
}
std::int64_t KeyedUnarchiver::decodeInt64(std::string_view key) const {
    const Json* found = find(key);
    return found == nullptr ? 0 : integerOf(*found).value_or(0);
}
// Integers are accepted and widened, so a stored 3 reads as 3.0; beyond 2^53 the conversion may
// round.
double KeyedUnarchiver::decodeDouble(std::string_view key) const {
    const Json* found = find(key);
    if (found == nullptr) {
        return 0.0;
    }
    if (found->is_number_float()) {
        return found->get<double>();
    }
    if (auto integer = integerOf(*found)) {
        return static_cast<double>(*integer);
    }
    return 0.0;
}
// Numbers do not count as Booleans: a stored 1 reads as false.
bool KeyedUnarchiver::decodeBool(std::string_view key) const {
    const Json* found = find(key);
    return found != nullptr && found->is_boolean() && found->get<bool>();
}
std::string KeyedUnarchiver::decodeString(std::string_view key) const {
    const Json* found = find(key);
    return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

// ---------------------------------------------------------------- values and classes

Value::Value(ObjectPtr value) {
    // A null pointer is not stored, so storage_ keeps its initial state rather than holding an
    // empty ObjectPtr.
    if (value) {
        storage_ = std::move(value);
    }
}

// Enough for the string, number and array classes, which decodeObject handles itself. Any other
// name allowed this way is still refused for lack of a decoder.
ClassSet& ClassSet::allow(std::string_view builtinName) {
    names_.emplace(builtinName);
    return *this;
}

ClassSet& ClassSet::allow(std::string name, Decoder decoder) {
    // The name is copied here because the next line moves it away. Allowing a name again replaces
    // its decoder.
    names_.insert(name);
    decoders_[std::move(name)] = std::move(decoder);
    return *this;
}

const ClassSet::Decoder* ClassSet::decoder(std::string_view name) const {
    auto found = decoders_.find(name);
    return found == decoders_.end() ? nullptr : &found->second;
}

Argument Argument::string(bool nullable) {
    Argument argument{Kind::object, nullable, {}};
    argument.classes.allow(kStringClass);
    return argument;
}

// Only the array class is allowed at first, so [] decodes but ["a"] is refused until the string
// class is allowed as well.
Argument Argument::array(bool nullable) {
    Argument argument{Kind::object, nullable, {}};
    argument.classes.allow(kArrayClass);
    return argument;
}

Interface::Interface(std::string protocolName, std::vector<Method> methods)
    : protocolName_(std::move(protocolName)), methods_(std::move(methods)) {}

// The pointer refers into methods_, so the caller must keep the Interface alive while using it.
const Method* Interface::method(std::string_view selector) const {
    for (const Method& method : methods_) {
        if (method.selector == selector) {
            return &method;
        }
    }
    return nullptr;
}

Argument& Interface::argument(std::string_view selector, std::size_t argumentIndex, bool ofReply) {
    auto found = std::find_if(methods_.begin(), methods_.end(),
                              [&](const Method& method) { return method.selector == selector; });
    if (found == methods_.end()) {
        throw XPCError("interface " + protocolName_ + " has no selector " + std::string(selector));
    }
    std::vector<Argument>& list = ofReply ? found->reply : found->arguments;
    // The range test comes first so that the index is valid when the kind is read. Scalar
    // arguments are rejected because their classes are never consulted.
    if (argumentIndex >= list.size() || list[argumentIndex].kind != Argument::Kind::object) {
        throw XPCError("selector " + std::string(selector) + " has no object argument there");
    }
    return list[argumentIndex];
}

// Replaces the whole set, including what Argument::string or Argument::array allowed. A new set
// for an array argument must therefore name the array class again beside its item classes.
void Interface::setClasses(ClassSet classes, std::string_view selector, std::size_t argumentIndex,
                           bool ofReply) {
    argument(selector, argumentIndex, ofReply).classes = std::move(classes);
}

const ClassSet& Interface::classes(std::string_view selector, std::size_t argumentIndex,
                                   bool ofReply) const {
    // The cast lets this share the lookup in argument(), which modifies nothing; the result is
    // handed out as const.
    return const_cast<Interface*>(this)->argument(selector, argumentIndex, ofReply).classes;
}

// ---------------------------------------------------------------- argument lists and frames

Json encodeArguments(const std::vector<Value>& values, const std::vector<Argument>& signature) {
    if (values.size() != signature.size()) {
        throw XPCError("wrong number of arguments to send");
    }
    Json encoded = Json::array();
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Value& value = values[i];
        // Scalars travel bare because the signature already fixes their type; only objects get a
        // class name. No conversion takes place, so an integer given for a real argument throws.
        switch (signature[i].kind) {
            case Argument::Kind::boolean:
                if (!value.as<bool>()) {
                    throw XPCError("argument is not a Boolean");
                }
                encoded.push_back(*value.as<bool>());
                break;
            case Argument::Kind::integer:
                if (!value.as<std::int64_t>()) {
                    throw XPCError("argument is not an integer");
                }
                encoded.push_back(*value.as<std::int64_t>());
                break;
            case Argument::Kind::real:
                if (!value.as<double>()) {
                    throw XPCError("argument is not a real");
                }
                encoded.push_back(*value.as<double>());
                break;
            case Argument::Kind::object:
                encoded.push_back(encodeObject(value, 0));
                break;
        }
    }
    return encoded;
}

// Returns one Value per signature entry, in order, or throws without returning a partial list.
std::vector<Value> decodeArguments(const Json& arguments, const std::vector<Argument>& signature) {
    if (!arguments.is_array() || arguments.size() != signature.size()) {
        refuse("wrong number of arguments");
    }
    std::vector<Value> decoded;
    decoded.reserve(signature.size());
    for (std::size_t i = 0; i < signature.size(); ++i) {
        const Json& encoded = arguments[i];
        switch (signature[i].kind) {
            case Argument::Kind::boolean:
                if (!encoded.is_boolean()) {
                    refuse("Boolean expected");
                }
                decoded.emplace_back(encoded.get<bool>());
                break;
            case Argument::Kind::integer: {
                auto integer = integerOf(encoded);
                if (!integer) {
                    refuse("integer expected");
                }
                decoded.emplace_back(*integer);
                break;
            }
            case Argument::Kind::real:
                // Stricter than decodeDouble: an integer 2 is refused where a real is declared.
                if (!encoded.is_number_float()) {
                    refuse("real expected");
                }
                decoded.emplace_back(encoded.get<double>());
                break;
            case Argument::Kind::object:
                decoded.push_back(
                    decodeObject(encoded, signature[i].classes, signature[i].nullable, 0));
                break;
        }
    }
    return decoded;
}

std::vector<std::uint8_t> encodeFrame(const Frame& frame) {
    Json body = Json::object();
    body["kind"] = frame.kind == Frame::Kind::request ? "request" : "reply";
    body["id"] = frame.id;
    // A reply carries no selector; the requester finds the method again through the id.
    if (frame.kind == Frame::Kind::request) {
        body["selector"] = frame.selector;
    }
    body["arguments"] = frame.arguments;
    std::vector<std::uint8_t> bytes = Json::to_cbor(body);
    if (bytes.size() > kMaxFrameBytes) {
        throw XPCError("message too large to send");
    }
    return bytes;
}

std::vector<std::uint8_t> lengthPrefixed(const std::vector<std::uint8_t>& body) {
    auto bytes = framed(body, kMaxFrameBytes);
    if (!bytes) {
        throw XPCError("message too large to send");
    }
    // The explicit move is needed because returning the optional's content would otherwise copy
    // the buffer.
    return std::move(*bytes);
}

// Checks only the envelope; the arguments stay undecoded until the selector's signature is known.
// The nesting limit doubles kMaxNesting because each archived array takes two levels, its class
// map and its items list: a kMaxNesting of 8 would give 2 * 8 + 4 = 20. Unrecognised keys in the
// map are ignored.
Frame decodeFrame(std::span<const std::uint8_t> body) {
    // The frame and argument list add four levels above the archived values themselves.
    std::optional<Json> decoded = decodeCbor(body, CborLimits{2 * kMaxNesting + 4, kMaxArrayCount});
    if (!decoded) {
        refuse("frame is not well-formed CBOR within the limits");
    }
    const Json& parsed = *decoded;
    if (!parsed.is_object()) {
        refuse("frame is not a map");
    }
    Frame frame;
    const Json* kind = member(parsed, "kind");
    if (kind == nullptr || !kind->is_string()) {
        refuse("frame without a kind");
    }
    if (*kind == "request") {
        frame.kind = Frame::Kind::request;
        const Json* selector = member(parsed, "selector");
        if (selector == nullptr || !selector->is_string()) {
            refuse("request without a selector");
        }
        frame.selector = selector->get<std::string>();
    } else if (*kind == "reply") {
        frame.kind = Frame::Kind::reply;
    } else {
        refuse("frame of an unknown kind");
    }
    const Json* id = member(parsed, "id");
    // Negative, fractional and text ids are refused, so the read below cannot wrap or truncate.
    if (id == nullptr || !id->is_number_unsigned()) {
        refuse("frame without an id");
    }
    frame.id = id->get<std::uint64_t>();
    const Json* arguments = member(parsed, "arguments");
    if (arguments == nullptr || !arguments->is_array()) {
        refuse("frame without arguments");
    }
    frame.arguments = *arguments;
    return frame;
}

}  // namespace ordax::platform::xpc
