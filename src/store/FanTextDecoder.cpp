/*
 * Turns stored fan text into fan records from parser events, without building a document tree. A
 * fast walker for the plain form goes first, and the JSON library's parser takes over when the
 * walker gives up; both drive the same handler. The handler follows its place by depth, passes
 * over values it does not need, and notes a refusal while letting the parse go on, so the verdict
 * is drawn only at the end.
 */
#include "store/FanTextDecoder.hpp"

#include <array>
#include <cstdint>

#include "shared/Json.hpp"
#include "store/JSONScalar.hpp"
#include "store/PlainJSONWalker.hpp"

namespace ordax {

namespace {

class FanTextHandler : public JSONScalarEvents<FanTextHandler> {
  public:
    // A non-empty array of whole fan records, nothing else.
    bool fanList() const { return array_ && !refused_ && !fans_.empty(); }
    std::vector<PersistedFanSample>& fans() { return fans_; }

    bool key(std::string& name) {
        if (passing_ == 0 && depth_ == Depth::fan) {
            field_ = name == "fanID"       ? Field::fanID
                     : name == "actualRPM" ? Field::actualRPM
                     : name == "targetRPM" ? Field::targetRPM
                     : name == "maxRPM"    ? Field::maxRPM
                                           : Field::other;
        }
        return true;
    }

  private:
    friend class JSONScalarEvents<FanTextHandler>;

    enum class Depth : std::uint8_t { document, list, fan };
    // The order matters: each enumerator's number is its index into badReading_.
    enum class Field : std::uint8_t { fanID, actualRPM, targetRPM, maxRPM, other };

    std::optional<double>* reading() {
        switch (field_) {
            case Field::actualRPM:
                return &fan_.actualRPM;
            case Field::targetRPM:
                return &fan_.targetRPM;
            case Field::maxRPM:
                return &fan_.maxRPM;
            default:
                return nullptr;
        }
    }

    bool scalar(const JSONScalar& value) {
        if (passing_ > 0) {
            return true;
        }
        if (depth_ != Depth::fan) {
            // A scalar document, or a list element that is no record.
            refused_ = true;
            return true;
        }
        if (field_ == Field::fanID) {
            // A key given twice counts with its last value, as in a parsed document.
            hasID_ = value.integer.has_value();
            // The 0 is only a filler: without an integer id, hasID_ is false and the closing brace
            // refuses the list.
            fan_.fanID = value.integer.value_or(0);
        } else if (std::optional<double>* target = reading()) {
            // null is an absent reading; anything else must be a number.
            *target = value.number;
            // Set afresh for each value, so a good number after a bad one under the same key
            // clears the mark.
            badReading_[static_cast<std::size_t>(field_)] = !value.null && !value.number;
        }
        return true;
    }

    // In [{"fanID":0,"x":{"a":[1]}}] the first two openings lead to the fan depth, the object
    // under x sets passing_ to 1 and its array makes it 2; two closings bring it back to 0, and
    // the next one ends the fan.
    bool nested(bool object) {
        if (passing_ > 0) {
            ++passing_;
        } else if (depth_ == Depth::document && !object) {
            array_ = true;
            depth_ = Depth::list;
        } else if (depth_ == Depth::list && object) {
            fan_ = {};
            hasID_ = false;
            badReading_ = {};
            field_ = Field::other;
            depth_ = Depth::fan;
        } else {
            // Reached by an object as the whole document, an array directly in the list, or a
            // container as a field's value. The last spoils only fields that are read; under an
            // unknown key it is ignored.
            if (depth_ != Depth::fan) {
                refused_ = true;
            } else if (field_ == Field::fanID) {
                hasID_ = false;
            } else if (std::optional<double>* target = reading()) {
                target->reset();
                badReading_[static_cast<std::size_t>(field_)] = true;
            }
            passing_ = 1;
        }
        return true;
    }

    bool end() {
        if (passing_ > 0) {
            --passing_;
        } else if (depth_ == Depth::fan) {
            // Index 0 is left out because hasID_ covers the id. One bad record refuses the whole
            // list, so pushing it is harmless.
            const bool bad = badReading_[1] || badReading_[2] || badReading_[3];
            refused_ = refused_ || !hasID_ || bad;
            fans_.push_back(fan_);
            depth_ = Depth::list;
        } else {
            depth_ = Depth::document;
        }
        return true;
    }

    std::vector<PersistedFanSample> fans_;
    PersistedFanSample fan_;
    Depth depth_ = Depth::document;
    Field field_ = Field::other;
    std::array<bool, 4> badReading_{};
    // How deep the parser is inside a value that is passed over unread.
    int passing_ = 0;
    bool array_ = false;
    bool hasID_ = false;
    bool refused_ = false;
};

std::optional<std::vector<PersistedFanSample>> finished(FanTextHandler& handler) {
    if (!handler.fanList()) {
        return std::nullopt;
    }
    return std::move(handler.fans());
}

}  // namespace

std::optional<std::vector<PersistedFanSample>> FanTextDecoder::decode(std::string_view text) {
    {
        FanTextHandler handler;
        // A completed walk is final even when the handler refused the content; only a walk that
        // stops leads to the second parse.
        if (PlainJSONWalker(text, handler).walk()) {
            return finished(handler);
        }
    }
    // Not in the plain form this program writes: the library's parser reads it from the start.
    FanTextHandler handler;
    // Uses a new handler because the stopped walk may have left records and depth behind in the
    // first.
    if (!Json::sax_parse(text, &handler)) {
        return std::nullopt;
    }
    return finished(handler);
}

}  // namespace ordax
