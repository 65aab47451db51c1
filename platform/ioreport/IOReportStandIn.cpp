// The performance-report library stand-in: channels, subscriptions, absolute
// samples and deltas over the shared object model. Channel values come from a
// script of frames (tests) or from the simulated machine.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/hwsim/Hwsim.hpp"
#include "platform/ioreport/IOReport.hpp"
#include "platform/ioreport/MachineChannels.hpp"
#include "platform/ioreport/ReportObjects.hpp"

namespace ordax::platform::report {
namespace {

// What never changes about a channel; shared by every sample of it.
struct Description {
    // The constructor makes one text object for each name, and this description owns that
    // reference. A missing subgroup or unit stays null, which is how the getters later tell
    // callers that there is none.
    Description(const ChannelDeclaration& declaration, std::int32_t id) : id(id) {
        group = OrdaxStringCreate(declaration.group.c_str());
        subgroup =
            declaration.subgroup ? OrdaxStringCreate(declaration.subgroup->c_str()) : nullptr;
        name = OrdaxStringCreate(declaration.name.c_str());
        unit = declaration.unit ? OrdaxStringCreate(declaration.unit->c_str()) : nullptr;
        isStates = declaration.isStates;
        for (const std::string& stateName : declaration.stateNames) {
            stateNames.push_back(OrdaxStringCreate(stateName.c_str()));
        }
    }
    ~Description() {
        // Every text gives back the single reference taken in the constructor. The subgroup and
        // unit may be null here, which OrdaxRelease ignores.
        OrdaxRelease(group);
        OrdaxRelease(subgroup);
        OrdaxRelease(name);
        OrdaxRelease(unit);
        for (OrdaxRef stateName : stateNames) {
            OrdaxRelease(stateName);
        }
    }
    // Not copyable: a copy would hold the same text references without having retained them, and
    // both destructors would then release them.
    Description(const Description&) = delete;
    Description& operator=(const Description&) = delete;

    // The channel's position in the source's description list, and equally its index into a
    // frame's values and residencies. Deltas also use it to pair the channels of two samples.
    std::int32_t id;
    OrdaxStringRef group;
    OrdaxStringRef subgroup;
    OrdaxStringRef name;
    OrdaxStringRef unit;
    bool isStates = false;
    std::vector<OrdaxStringRef> stateNames;
};

struct Channel final : OrdaxObject {
    // The residency list is sized from the member, because the parameter of the same name has
    // already been moved from. This relies on description being declared before residencies, since
    // members are initialised in declaration order. From here on there is one residency for each
    // state name, so an index valid for one list is valid for the other.
    explicit Channel(std::shared_ptr<const Description> description)
        : OrdaxObject(Kind::channel),
          description(std::move(description)),
          residencies(this->description->stateNames.size(), 0) {}
    std::shared_ptr<const Description> description;
    std::int64_t value = 0;
    std::vector<std::int64_t> residencies;
    // Which machine the counters came from (see Source::takeFrame); 0 for a script.
    std::uint64_t origin = 0;
};

struct Subscription final : OrdaxObject {
    // The subscription retains the caller's dictionary rather than copying it, so channels merged
    // into that dictionary later are also sampled by this subscription.
    explicit Subscription(OrdaxDictionaryRef channels)
        : OrdaxObject(Kind::subscription), channels(OrdaxRetain(channels)) {}
    ~Subscription() override { OrdaxRelease(channels); }
    OrdaxDictionaryRef channels;
};

Channel* asChannel(OrdaxRef object) {
    return as<Channel>(object, OrdaxObject::Kind::channel);
}

// The array is borrowed from the dictionary and must not be released by the caller. Null means
// there is no channel list, and the report functions below check for that before going on.
Array* channelsOf(OrdaxDictionaryRef dictionary) {
    return asArray(OrdaxDictionaryGetValue(dictionary, kChannelsKey));
}

// A dictionary holding the given channels under the channels key.
OrdaxDictionaryRef makeChannelDictionary(Array* channels) {
    // Takes over the caller's reference to the array: the dictionary retains it, then the caller's
    // own reference is dropped, so releasing the dictionary is enough to let go of both.
    OrdaxDictionaryRef dictionary = OrdaxDictionaryCreate();
    OrdaxDictionarySetValue(dictionary, kChannelsKey, channels);
    OrdaxRelease(channels);
    return dictionary;
}

// The channels and their values: a script, or the simulated machine.
class Source {
  public:
    // A function-local static is built once, on first use, even when several threads arrive
    // together. All the exported functions that read or change channels go through this one
    // instance.
    static Source& shared() {
        static Source source;
        return source;
    }

    // Channels and samples already handed out stay readable after the lists are cleared, because
    // each shares ownership of its description.
    void resetScript() {
        std::lock_guard lock(mutex_);
        scripted_ = true;
        descriptions_.clear();
        frames_.clear();
        nextFrame_ = 0;
    }

    void useMachine() {
        std::lock_guard lock(mutex_);
        scripted_ = false;
        // An empty description list is also the signal for refreshFromMachineLocked to read the
        // machine's channel list again at the next request.
        descriptions_.clear();
        frames_.clear();
        nextFrame_ = 0;
    }

    std::int32_t declare(ChannelDeclaration declaration) {
        std::lock_guard lock(mutex_);
        // Numbers follow the order of declaration from 0, so the number is also the index of the
        // new entry.
        const auto id = static_cast<std::int32_t>(descriptions_.size());
        descriptions_.push_back(std::make_shared<const Description>(declaration, id));
        // Frames pushed before this declaration get a zero slot too, which keeps every frame as
        // long as the description list. With two channels and three frames, a third channel gets
        // number 2 and index 2 becomes valid in all three frames.
        for (ChannelFrame& frame : frames_) {
            frame.values.push_back(0);
            frame.residencies.emplace_back(declaration.stateNames.size(), 0);
        }
        return id;
    }

    std::int32_t pushFrame() {
        std::lock_guard lock(mutex_);
        if (frames_.empty()) {
            ChannelFrame first;
            // The first frame needs a slot for each channel declared so far, with as many
            // residencies as the channel has states, because the setters index into it without
            // growing it.
            for (const auto& description : descriptions_) {
                first.values.push_back(0);
                first.residencies.emplace_back(description->stateNames.size(), 0);
            }
            frames_.push_back(std::move(first));
        } else {
            // Starting from the previous values suits running counters: a channel set to 100 in
            // one frame and left alone in the next shows a delta of 0, not -100. Passing an
            // element of the vector to its own push_back is allowed, even when the storage has to
            // grow.
            frames_.push_back(frames_.back());
        }
        return static_cast<std::int32_t>(frames_.size() - 1);
    }

    bool setValue(std::int32_t channel, std::int64_t value) {
        std::lock_guard lock(mutex_);
        // The order matters: the channel number must be proven valid before it indexes the
        // descriptions, and a frame must exist before back() is called. State channels are refused
        // because their figures go through setResidency.
        if (frames_.empty() || !validChannel(channel) ||
            descriptions_[static_cast<std::size_t>(channel)]->isStates) {
            return false;
        }
        frames_.back().values[static_cast<std::size_t>(channel)] = value;
        return true;
    }

    bool setResidency(std::int32_t channel, std::int32_t state, std::int64_t residency) {
        std::lock_guard lock(mutex_);
        if (frames_.empty() || !validChannel(channel)) {
            return false;
        }
        // A simple channel has an empty residency list, so the range check below refuses it for
        // every state number without a separate test of its kind.
        auto& states = frames_.back().residencies[static_cast<std::size_t>(channel)];
        if (state < 0 || static_cast<std::size_t>(state) >= states.size()) {
            return false;
        }
        states[static_cast<std::size_t>(state)] = residency;
        return true;
    }

    // Fresh zero-valued channels of one group (and subgroup when given).
    Array* channelsInGroup(const std::string& group, const std::string* subgroup) {
        // The lock covers both the possible first read of the machine's list and the walk over it,
        // so a script reset cannot clear the descriptions halfway through.
        std::lock_guard lock(mutex_);
        refreshFromMachineLocked();
        auto* channels = new Array();
        for (const auto& description : descriptions_) {
            if (asText(description->group)->value != group) {
                continue;
            }
            // Without a subgroup filter every channel of the group matches. With one, a channel
            // that has no subgroup is left out, and the null test must come before its text is
            // read.
            if (subgroup != nullptr && (description->subgroup == nullptr ||
                                        asText(description->subgroup)->value != *subgroup)) {
                continue;
            }
            // The array takes its own reference in append, so the one from creation is released
            // straight after and the array is left as the only owner.
            auto* channel = new Channel(description);
            channels->append(channel);
            OrdaxRelease(channel);
        }
        return channels;
    }

    // Absolute values of the given channels: the next frame of the script, or
    // the simulated machine's counters now. False when there is nothing to read.
    // The origin tells machines apart: a machine started again in the same place
    // counts from zero again, so its counters make no interval with the last one's.
    bool takeFrame(ChannelFrame& frame, std::uint64_t& origin) {
        std::lock_guard lock(mutex_);
        origin = 0;
        if (scripted_) {
            if (frames_.empty()) {
                return false;
            }
            // The frame is copied out before the position moves, and the position stops at the
            // last index. With three frames, successive calls give frames 0, 1, 2, 2 and so on.
            frame = frames_[nextFrame_];
            if (nextFrame_ + 1 < frames_.size()) {
                ++nextFrame_;
            }
            return true;
        }
        // The channel list has to be known first, since the declarations tell the read below which
        // channels to fetch.
        refreshFromMachineLocked();
        if (!readMachineFrame(descriptionsAsDeclarations_, frame)) {
            return false;
        }
        // Taken after the exchange, which moves it on when it had to reach the machine afresh.
        // Never 0, so that no machine's counters pass for a script's.
        origin = hwsimLinkEra() + 1;
        return true;
    }

  private:
    bool validChannel(std::int32_t channel) const {
        return channel >= 0 && static_cast<std::size_t>(channel) < descriptions_.size();
    }

    // The simulated machine's channel list is read once, when first needed.
    void refreshFromMachineLocked() {
        // Called with mutex_ already held, and must not lock it again, as std::mutex is not
        // recursive. A script's channels are never mixed with the machine's, and a list already
        // read is kept.
        if (scripted_ || !descriptions_.empty()) {
            return;
        }
        std::vector<ChannelDeclaration> declarations;
        // On failure the descriptions stay empty, so the next call tries again instead of settling
        // for no channels.
        if (!readMachineChannels(declarations)) {
            return;
        }
        for (ChannelDeclaration& declaration : declarations) {
            const auto id = static_cast<std::int32_t>(descriptions_.size());
            descriptions_.push_back(std::make_shared<const Description>(declaration, id));
        }
        // Moved only after the loop has read the declarations. They keep the same order as the
        // descriptions, so a position in one names the same channel in the other.
        descriptionsAsDeclarations_ = std::move(declarations);
    }

    // Guards all the fields below; each public method that touches them takes it for its whole
    // run.
    std::mutex mutex_;
    bool scripted_ = false;
    std::vector<std::shared_ptr<const Description>> descriptions_;
    std::vector<ChannelDeclaration> descriptionsAsDeclarations_;
    std::vector<ChannelFrame> frames_;
    // Index of the frame the next sample takes. It stays below the number of frames whenever there
    // are any.
    std::size_t nextFrame_ = 0;
};

// Gives an empty string both for an empty text and for an object that is no text. A caller that
// must tell these apart has to test the object itself.
std::string textOf(OrdaxStringRef string) {
    const Text* text = asText(string);
    return text == nullptr ? std::string() : text->value;
}

// The channel of the earlier sample with the same identity, looked for at the
// same position first since both samples list the same channels in order.
const Channel* matchingChannel(const Array& earlier, std::size_t position, std::int32_t id) {
    // The number is checked as well as the position, because the two samples may have been taken
    // with different channel lists.
    if (position < earlier.values.size()) {
        const Channel* candidate = asChannel(earlier.values[position]);
        if (candidate != nullptr && candidate->description->id == id) {
            return candidate;
        }
    }
    // Fallback for lists that differ. If the earlier sample holds channels 0, 1, 2 and the later
    // one only channel 2, position 0 offers channel 0, and this walk finds channel 2 at index 2.
    for (OrdaxRef value : earlier.values) {
        const Channel* candidate = asChannel(value);
        if (candidate != nullptr && candidate->description->id == id) {
            return candidate;
        }
    }
    return nullptr;
}

OrdaxStringRef descriptionText(OrdaxChannelRef channel, OrdaxStringRef Description::*field) {
    const Channel* c = asChannel(channel);
    // The shared pointer offers no ->* operator, hence the raw pointer. The text comes back
    // unretained and lives as long as the description.
    return c == nullptr ? nullptr : c->description.get()->*field;
}

}  // namespace
}  // namespace ordax::platform::report

using namespace ordax::platform::report;

extern "C" {

OrdaxDictionaryRef IOReportCopyChannelsInGroup(OrdaxStringRef group, OrdaxStringRef subgroup,
                                               uint64_t, uint64_t, uint64_t) {
    const Text* groupText = asText(group);
    if (groupText == nullptr) {
        return nullptr;
    }
    const std::string subgroupText = textOf(subgroup);
    // The filter is passed by whether a subgroup text was given, not by its content, so an empty
    // subgroup text is still a filter while a null one means any subgroup.
    Array* channels = Source::shared().channelsInGroup(
        groupText->value, asText(subgroup) != nullptr ? &subgroupText : nullptr);
    // A group without matches answers null rather than an empty set, so the array has to be
    // released here.
    if (channels->values.empty()) {
        OrdaxRelease(channels);
        return nullptr;
    }
    return makeChannelDictionary(channels);
}

void IOReportMergeChannels(OrdaxDictionaryRef target, OrdaxDictionaryRef add, OrdaxRef) {
    Array* added = channelsOf(add);
    if (asDictionary(target) == nullptr || added == nullptr) {
        return;
    }
    Array* existing = channelsOf(target);
    if (existing == nullptr) {
        auto* fresh = new Array();
        OrdaxDictionarySetValue(target, kChannelsKey, fresh);
        // The array stays valid after this release because the target dictionary now holds a
        // reference to it.
        OrdaxRelease(fresh);
        existing = fresh;
    }
    // Copy first: merging a set into itself must not walk a growing array.
    const std::vector<OrdaxRef> toAdd = added->values;
    // Duplicates are not removed: merging a set of three channels into itself leaves six entries,
    // each of which is sampled.
    for (OrdaxRef channel : toAdd) {
        existing->append(channel);
    }
}

OrdaxSubscriptionRef IOReportCreateSubscription(void*, OrdaxDictionaryRef channels,
                                                OrdaxDictionaryRef* subscribed, uint64_t,
                                                OrdaxRef) {
    if (subscribed != nullptr) {
        *subscribed = nullptr;
    }
    // Checked before anything is created, so on failure the caller gets null in both places and
    // has nothing to release.
    if (channelsOf(channels) == nullptr) {
        return nullptr;
    }
    if (subscribed != nullptr) {
        *subscribed = OrdaxDictionaryCreateMutableCopy(0, channels);
    }
    return new Subscription(channels);
}

OrdaxDictionaryRef IOReportCreateSamples(OrdaxSubscriptionRef subscription,
                                         OrdaxDictionaryRef channels, OrdaxRef) {
    const auto* owner = as<Subscription>(subscription, OrdaxObject::Kind::subscription);
    if (owner == nullptr) {
        return nullptr;
    }
    // The caller's channel list wins when given; otherwise the subscription's own is used, as it
    // stands at this moment.
    const Array* wanted = channelsOf(channels != nullptr ? channels : owner->channels);
    ChannelFrame frame;
    std::uint64_t origin = 0;
    // The list is tested first, so a call without one does not use up a frame of the script.
    if (wanted == nullptr || !Source::shared().takeFrame(frame, origin)) {
        return nullptr;
    }
    auto* sampled = new Array();
    sampled->values.reserve(wanted->values.size());
    for (OrdaxRef value : wanted->values) {
        const Channel* source = asChannel(value);
        if (source == nullptr) {
            continue;
        }
        const auto id = static_cast<std::size_t>(source->description->id);
        // Each sample gets new channel objects, so an earlier sample keeps its figures when later
        // ones are taken. Only the description is shared.
        auto* channel = new Channel(source->description);
        channel->origin = origin;
        // A channel whose number lies beyond the frame is still listed, with its value and
        // residencies at zero.
        if (id < frame.values.size()) {
            channel->value = frame.values[id];
            const auto& residencies = frame.residencies[id];
            // Bounded by both lists, since the frame may hold fewer or more residencies than the
            // channel has states.
            for (std::size_t i = 0; i < channel->residencies.size() && i < residencies.size();
                 ++i) {
                channel->residencies[i] = residencies[i];
            }
        }
        // Stored directly instead of through append: the array takes over the reference from
        // creation, so no release follows.
        sampled->values.push_back(channel);
    }
    return makeChannelDictionary(sampled);
}

OrdaxDictionaryRef IOReportCreateSamplesDelta(OrdaxDictionaryRef earlier, OrdaxDictionaryRef later,
                                              OrdaxRef) {
    const Array* before = channelsOf(earlier);
    const Array* after = channelsOf(later);
    if (before == nullptr || after == nullptr) {
        return nullptr;
    }
    auto* delta = new Array();
    delta->values.reserve(after->values.size());
    // The result follows the later sample's order. When no channel has a partner in the earlier
    // one, the answer is a dictionary with an empty list, not null.
    for (std::size_t position = 0; position < after->values.size(); ++position) {
        const Channel* now = asChannel(after->values[position]);
        if (now == nullptr) {
            continue;
        }
        // A channel the earlier sample lacks has no interval to report.
        const Channel* then = matchingChannel(*before, position, now->description->id);
        if (then == nullptr) {
            continue;
        }
        // Counters of two machines make no interval: no delta, as when a sample fails.
        if (then->origin != now->origin) {
            // The partly built delta is given up as a whole, so a caller never gets intervals for
            // only some of the channels in this case.
            OrdaxRelease(delta);
            return nullptr;
        }
        auto* channel = new Channel(now->description);
        // A plain difference that is not clamped: 150 then 400 gives 250, and a script whose value
        // falls from 400 to 150 gives -250.
        channel->value = now->value - then->value;
        for (std::size_t i = 0; i < channel->residencies.size(); ++i) {
            channel->residencies[i] = now->residencies[i] - then->residencies[i];
        }
        delta->values.push_back(channel);
    }
    return makeChannelDictionary(delta);
}

int64_t IOReportSimpleGetIntegerValue(OrdaxChannelRef channel, int32_t) {
    const Channel* c = asChannel(channel);
    // An object that is no channel reads as 0, which cannot be told from a real zero.
    return c == nullptr ? 0 : c->value;
}

OrdaxStringRef IOReportChannelGetGroup(OrdaxChannelRef channel) {
    return descriptionText(channel, &Description::group);
}

OrdaxStringRef IOReportChannelGetSubGroup(OrdaxChannelRef channel) {
    return descriptionText(channel, &Description::subgroup);
}

OrdaxStringRef IOReportChannelGetChannelName(OrdaxChannelRef channel) {
    return descriptionText(channel, &Description::name);
}

OrdaxStringRef IOReportChannelGetUnitLabel(OrdaxChannelRef channel) {
    return descriptionText(channel, &Description::unit);
}

int32_t IOReportStateGetCount(OrdaxChannelRef channel) {
    const Channel* c = asChannel(channel);
    // A simple channel has no residencies and so answers 0 states.
    return c == nullptr ? 0 : static_cast<int32_t>(c->residencies.size());
}

OrdaxStringRef IOReportStateGetNameForIndex(OrdaxChannelRef channel, int32_t index) {
    const Channel* c = asChannel(channel);
    // Checking against the residencies also covers the name list, as the channel's constructor
    // gives both the same length.
    if (c == nullptr || index < 0 || static_cast<std::size_t>(index) >= c->residencies.size()) {
        return nullptr;
    }
    return c->description->stateNames[static_cast<std::size_t>(index)];
}

int64_t IOReportStateGetResidency(OrdaxChannelRef channel, int32_t index) {
    const Channel* c = asChannel(channel);
    if (c == nullptr || index < 0 || static_cast<std::size_t>(index) >= c->residencies.size()) {
        return 0;
    }
    return c->residencies[static_cast<std::size_t>(index)];
}

void ordax_ioreport_standin_script_reset(void) {
    Source::shared().resetScript();
}

void ordax_ioreport_standin_use_machine(void) {
    // The library keeps a link of its own, which must look for the machine afresh too.
    ordax::platform::hwsimSocketPathChanged();
    Source::shared().useMachine();
}

int32_t ordax_ioreport_standin_script_add_simple(const char* group, const char* subgroup,
                                                 const char* name, const char* unit) {
    if (group == nullptr || name == nullptr) {
        return -1;
    }
    ChannelDeclaration declaration;
    declaration.group = group;
    if (subgroup != nullptr) {
        declaration.subgroup = subgroup;
    }
    declaration.name = name;
    if (unit != nullptr) {
        declaration.unit = unit;
    }
    return Source::shared().declare(std::move(declaration));
}

int32_t ordax_ioreport_standin_script_add_states(const char* group, const char* subgroup,
                                                 const char* name, int32_t stateCount,
                                                 const char* const* stateNames) {
    // Zero states are accepted, and only then may the name array be null.
    if (group == nullptr || name == nullptr || stateCount < 0 ||
        (stateCount > 0 && stateNames == nullptr)) {
        return -1;
    }
    ChannelDeclaration declaration;
    declaration.group = group;
    if (subgroup != nullptr) {
        declaration.subgroup = subgroup;
    }
    declaration.name = name;
    declaration.isStates = true;
    for (int32_t i = 0; i < stateCount; ++i) {
        // A null entry becomes an empty name instead of being skipped, so later states keep the
        // index the caller gave them. Building a std::string from a null pointer is not allowed.
        declaration.stateNames.emplace_back(stateNames[i] != nullptr ? stateNames[i] : "");
    }
    return Source::shared().declare(std::move(declaration));
}

int32_t ordax_ioreport_standin_script_push_frame(void) {
    return Source::shared().pushFrame();
}

int ordax_ioreport_standin_script_set_value(int32_t channel, int64_t value) {
    // The C interface reports success as 1 and refusal as 0.
    return Source::shared().setValue(channel, value) ? 1 : 0;
}

int ordax_ioreport_standin_script_set_residency(int32_t channel, int32_t state, int64_t residency) {
    return Source::shared().setResidency(channel, state, residency) ? 1 : 0;
}

}  // extern "C"
