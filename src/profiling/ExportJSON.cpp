/*
 * Turns a Json value into the text of an export file by walking it recursively and appending to
 * one string. Containers lay out their own lines and hand each child back to the walk one level
 * deeper, while texts and numbers go through helpers that fix their spelling. An exception from a
 * number leaves no partial result, because the string is local to the call.
 */
#include "profiling/ExportJSON.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ordax::ExportJSON {

namespace {

// Serves keys and string values alike. The serializer adds the quotes and escapes, then a
// backslash goes before each slash: a/b comes out as "a\/b".
void appendText(std::string& out, const std::string& text) {
    const std::string quoted = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    // No escape sequence of the serializer contains a slash, so every slash is the text's own.
    for (char c : quoted) {
        if (c == '/') {
            out += '\\';
        }
        out += c;
    }
}

void appendNumber(std::string& out, const Json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The serializer would write null for such a value without complaint, so the test has to
        // come before the dump.
        if (!std::isfinite(number)) {
            throw JSONEncodingError("Cannot encode a non-finite number in an export file");
        }
        std::string text = value.dump();
        // A double of 1200.0 dumps as "1200.0" and is cut to "1200", while 0.5 keeps its fraction.
        // Integers skip this branch and are dumped as they are.
        if (text.size() > 2 && text.ends_with(".0")) {
            text.resize(text.size() - 2);
        }
        out += text;
        return;
    }
    out += value.dump();
}

void appendIndent(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// depth is the level of the value itself: children are indented at depth + 1 and the closing
// bracket at depth. The caller has already written the indentation before the value, so scalars
// add none.
void append(std::string& out, const Json& value, int depth) {
    switch (value.type()) {
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            std::vector<std::string> keys;
            keys.reserve(value.size());
            for (const auto& [key, _] : value.items()) {
                keys.push_back(key);
            }
            // Sorts the raw keys, before escaping, so that an added backslash cannot change their
            // order.
            std::sort(keys.begin(), keys.end());
            out += '{';
            for (std::size_t i = 0; i < keys.size(); ++i) {
                appendIndent(out, depth + 1);
                appendText(out, keys[i]);
                out += ": ";
                append(out, value.at(keys[i]), depth + 1);
                if (i + 1 < keys.size()) {
                    out += ',';
                }
            }
            appendIndent(out, depth);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            for (std::size_t i = 0; i < value.size(); ++i) {
                appendIndent(out, depth + 1);
                append(out, value[i], depth + 1);
                if (i + 1 < value.size()) {
                    out += ',';
                }
            }
            appendIndent(out, depth);
            out += ']';
            return;
        }
        case Json::value_t::string:
            appendText(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::number_float:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            appendNumber(out, value);
            return;
        // Booleans and null come here; their plain dump needs no further work.
        default:
            out += value.dump();
            return;
    }
}

}  // namespace

std::string encode(const Json& value) {
    std::string out;
    append(out, value, 0);
    return out;
}

}  // namespace ordax::ExportJSON
