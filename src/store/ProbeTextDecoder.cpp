/*
 * Decodes a stored probe text straight from parser events into a probe record, noting which
 * top-level keys it saw. decodeText() first runs the fast walker and, if that gives up, starts
 * again with the JSON library; both drive the same handler. The handler tracks whether it is
 * outside the record, in it or in one of its maps, writes values through pointers into the record
 * and marks each field as read or refused. finished() then delivers the record only if every field
 * was read, while the keys are kept for any top-level object.
 */
#include "store/ProbeTextDecoder.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <type_traits>

#include "shared/ExperimentalTelemetryProbesFields.hpp"
#include "shared/Json.hpp"
#include "store/JSONScalar.hpp"
#include "store/PlainJSONWalker.hpp"

namespace ordax {

namespace {

constexpr std::size_t kFieldCount = ProbeTextDecoder::kFieldCount;

// Built once, in the order forEachProbeField visits the fields. The handler's targets and statuses
// and the key bits use the same positions, so one index serves them all.
const std::array<std::string_view, kFieldCount>& fieldNames() {
    static const std::array<std::string_view, kFieldCount> names = [] {
        std::array<std::string_view, kFieldCount> result{};
        std::size_t next = 0;
        ExperimentalTelemetryProbes probes;
        forEachProbeField(probes, [&](std::string_view name, auto&) { result.at(next++) = name; });
        return result;
    }();
    return names;
}

// Where one field of the record being filled lives; exactly one pointer is set.
struct FieldTarget {
    double* number = nullptr;
    std::int64_t* integer = nullptr;
    std::string* text = nullptr;
    std::map<std::string, double>* map = nullptr;
    // Which of the record's raw maps `map` is.
    std::size_t mapIndex = 0;
};

class ProbeTextHandler : public JSONScalarEvents<ProbeTextHandler> {
  public:
    // With mapKeys, the maps' keys go there and the maps stay empty.
    ProbeTextHandler(ExperimentalTelemetryProbes& record, ProbeTextDecoder& keys,
                     RawProbeMapKeys* mapKeys)
        : keys_(keys), mapKeys_(mapKeys) {
        std::size_t next = 0;
        std::size_t nextMap = 0;
        forEachProbeField(record, [&](std::string_view, auto& value) {
            using T = std::decay_t<decltype(value)>;
            FieldTarget& target = targets_.at(next++);
            if constexpr (std::is_same_v<T, double>) {
                target.number = &value;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                target.integer = &value;
            } else if constexpr (std::is_same_v<T, std::string>) {
                target.text = &value;
            } else {
                // Whatever is not a double, an integer or a string is taken as a map; a field of
                // another type would fail to compile here.
                target.map = &value;
                target.mapIndex = nextMap++;
            }
        });
    }

    bool topLevelObject() const { return object_; }

    // One missing or refused field is enough to withhold the whole record.
    bool wholeRecord() const {
        for (Status status : status_) {
            if (status != Status::read) {
                return false;
            }
        }
        return object_;
    }

    // Keys inside a skipped value are ignored, so they neither move field_ nor show up among the
    // top-level keys.
    bool key(std::string& name) {
        if (passing_ > 0) {
            return true;
        }
        if (depth_ == Depth::record) {
            field_ = fieldIndex(name);
            if (field_ == kUnknown) {
                keys_.otherKeys.push_back(name);
            } else {
                keys_.fieldKeys.set(field_);
            }
        } else if (depth_ == Depth::map) {
            mapKey_ = std::move(name);
        }
        return true;
    }

  private:
    // The base class calls scalar(), nested() and end(), which are private here; key() is public
    // because the parser calls it directly.
    friend class JSONScalarEvents<ProbeTextHandler>;

    enum class Status : std::uint8_t { missing, read, refused };
    enum class Depth : std::uint8_t { document, record, map };
    static constexpr std::size_t kUnknown = kFieldCount;

    // The texts this program writes keep the record's field order, so the next field is
    // tried first.
    std::size_t fieldIndex(std::string_view name) {
        const auto& names = fieldNames();
        // After field 4 this tries 5; at the start or after an unknown key it tries 0. After the
        // last field the guess is out of range and the full search runs.
        const std::size_t guess = field_ == kUnknown ? 0 : field_ + 1;
        if (guess < kFieldCount && names[guess] == name) {
            return guess;
        }
        for (std::size_t i = 0; i < kFieldCount; ++i) {
            if (names[i] == name) {
                return i;
            }
        }
        return kUnknown;
    }

    // A repeated field takes the status of its latest value, so a refused repeat withholds the
    // record even if an earlier value was read.
    void settle(Status status) {
        if (field_ != kUnknown) {
            status_[field_] = status;
        }
    }

    // A map entry given twice counts as its last value, as in a parsed document.
    void settleMapEntry(std::optional<double> number) {
        // Dropping an earlier refusal first lets a later number make up for it: "a": null followed
        // by "a": 1 leaves nothing refused.
        std::erase(refusedNames_, mapKey_);
        if (number && mapKeys_ != nullptr) {
            mapKeys_->add(targets_[field_].mapIndex, mapKey_);
        } else if (number) {
            // Stored maps come in key order, so the end is nearly always the right place.
            targets_[field_].map->insert_or_assign(targets_[field_].map->end(), mapKey_, *number);
        } else {
            refusedNames_.push_back(mapKey_);
        }
    }

    bool scalar(const JSONScalar& value) {
        if (passing_ > 0 || depth_ == Depth::document) {
            return true;
        }
        if (depth_ == Depth::map) {
            settleMapEntry(value.number);
            return true;
        }
        if (field_ == kUnknown) {
            return true;
        }
        const FieldTarget& target = targets_[field_];
        bool read = false;
        // Only one pointer is set, so the value must suit that type: a double field takes 3, an
        // integer field takes 3.0 but refuses 3.5, and null is refused by all.
        if (target.number && value.number) {
            *target.number = *value.number;
            read = true;
        } else if (target.integer && value.integer) {
            *target.integer = *value.integer;
            read = true;
        } else if (target.text && value.text) {
            *target.text = std::move(*value.text);
            read = true;
        }
        settle(read ? Status::read : Status::refused);
        return true;
    }

    bool nested(bool object) {
        if (passing_ > 0) {
            ++passing_;
            return true;
        }
        switch (depth_) {
            case Depth::document:
                if (object) {
                    object_ = true;
                    depth_ = Depth::record;
                } else {
                    // A top-level array is skipped whole and object_ stays false, so finished()
                    // returns an empty result.
                    passing_ = 1;
                }
                break;
            case Depth::record:
                if (object && field_ != kUnknown && targets_[field_].map) {
                    // A map field given twice starts over, so entries and refusals of the first
                    // object do not leak into the second.
                    if (mapKeys_ != nullptr) {
                        mapKeys_->clear(targets_[field_].mapIndex);
                    } else {
                        targets_[field_].map->clear();
                    }
                    refusedNames_.clear();
                    depth_ = Depth::map;
                } else {
                    settle(Status::refused);
                    passing_ = 1;
                }
                break;
            case Depth::map:
                // An object or array as a map entry is refused under its key, then skipped.
                settleMapEntry(std::nullopt);
                passing_ = 1;
                break;
        }
        return true;
    }

    bool end() {
        // Undoes nested() level by level: for [[1]] in a field, passing_ goes 1, 2, 1, 0, and
        // depth_ stays at the record throughout.
        if (passing_ > 0) {
            --passing_;
        } else if (depth_ == Depth::map) {
            // field_ still names the map's field here, because keys inside a map change only
            // mapKey_.
            settle(refusedNames_.empty() ? Status::read : Status::refused);
            depth_ = Depth::record;
        } else {
            depth_ = Depth::document;
        }
        return true;
    }

    ProbeTextDecoder& keys_;
    RawProbeMapKeys* mapKeys_;
    // These point into the caller's record, which must stay in place until parsing ends.
    std::array<FieldTarget, kFieldCount> targets_{};
    // Starts as missing, the enum's zero value.
    std::array<Status, kFieldCount> status_{};
    Depth depth_ = Depth::document;
    // How deep the parser is inside a value that is passed over unread.
    int passing_ = 0;
    bool object_ = false;
    std::size_t field_ = kUnknown;
    std::string mapKey_;
    std::vector<std::string> refusedNames_;
};

// The record may already have been moved out of the handler's reach, so only the handler's flags
// are consulted here.
ProbeTextDecoder finished(ProbeTextDecoder result, ExperimentalTelemetryProbes record,
                          const ProbeTextHandler& handler) {
    if (!handler.topLevelObject()) {
        return {};
    }
    if (handler.wholeRecord()) {
        result.probes = std::move(record);
    }
    return result;
}

ProbeTextDecoder decodeText(std::string_view text, RawProbeMapKeys* mapKeys) {
    {
        ProbeTextDecoder result;
        ExperimentalTelemetryProbes record;
        ProbeTextHandler handler(record, result, mapKeys);
        if (PlainJSONWalker(text, handler).walk()) {
            return finished(std::move(result), std::move(record), handler);
        }
    }
    // Not in the plain form this program writes: the library's parser reads it from the start.
    ProbeTextDecoder result;
    ExperimentalTelemetryProbes record;
    // The first attempt's result and record went with its scope, but mapKeys belongs to the caller
    // and may hold keys from it.
    if (mapKeys != nullptr) {
        mapKeys->clear();
    }
    ProbeTextHandler handler(record, result, mapKeys);
    if (!Json::sax_parse(text, &handler)) {
        return {};
    }
    return finished(std::move(result), std::move(record), handler);
}

}  // namespace

ProbeTextDecoder ProbeTextDecoder::decode(std::string_view text) {
    return decodeText(text, nullptr);
}

ProbeTextDecoder ProbeTextDecoder::decode(std::string_view text, RawProbeMapKeys& mapKeys) {
    // decodeText() clears the whole set only before its second attempt, so keys from an earlier
    // text must go here.
    mapKeys.clear();
    return decodeText(text, &mapKeys);
}

std::string_view ProbeTextDecoder::fieldName(std::size_t index) {
    return fieldNames().at(index);
}

// Known fields come first, once each and in field order; unknown keys follow in text order,
// repeats included.
std::vector<std::string> ProbeTextDecoder::topLevelKeys() const {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (fieldKeys.test(i)) {
            keys.emplace_back(fieldName(i));
        }
    }
    keys.insert(keys.end(), otherKeys.begin(), otherKeys.end());
    return keys;
}

}  // namespace ordax
