#include "support/IOReportScript.hpp"

#include <dlfcn.h>

#include <stdexcept>

#include "platform/ioreport/IOReport.hpp"
#include "telemetry_bridge/NativeIOReport.hpp"

namespace ordax::test {

// The pointer types are taken from the library's own declarations, so a changed signature fails to
// compile at the calls below. decltype does not evaluate its operand, so these fields need no
// linking against the library.
struct IOReportScript::Functions {
    decltype(&ordax_ioreport_standin_script_reset) reset = nullptr;
    decltype(&ordax_ioreport_standin_use_machine) useMachine = nullptr;
    decltype(&ordax_ioreport_standin_script_add_simple) addSimple = nullptr;
    decltype(&ordax_ioreport_standin_script_add_states) addStates = nullptr;
    decltype(&ordax_ioreport_standin_script_push_frame) pushFrame = nullptr;
    decltype(&ordax_ioreport_standin_script_set_value) setValue = nullptr;
    decltype(&ordax_ioreport_standin_script_set_residency) setResidency = nullptr;
};

namespace {

// The field passed in fixes the type that the symbol is cast to. A missing symbol throws here, so
// a finished table holds no null pointer.
template <typename Function>
void resolve(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr) {
        throw std::runtime_error(std::string("stand-in library lacks ") + name);
    }
}

}  // namespace

const char* ioReportStandInPath() {
    return ORDAX_IOREPORT_STANDIN_PATH;
}

// The static is initialised once, even with several threads calling. When the lambda throws it
// stays uninitialised, and the next call tries again. The handle is not closed, which keeps the
// pointers valid until the process ends.
const IOReportScript::Functions& IOReportScript::load() {
    static const Functions functions = [] {
        // Opening a file that is already loaded gives the same instance, so a script set here is
        // seen by other users of that file in this process.
        void* handle = dlopen(ioReportStandInPath(), RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr) {
            throw std::runtime_error(std::string("cannot open ") + ioReportStandInPath());
        }
        Functions f;
        resolve(handle, "ordax_ioreport_standin_script_reset", f.reset);
        resolve(handle, "ordax_ioreport_standin_use_machine", f.useMachine);
        resolve(handle, "ordax_ioreport_standin_script_add_simple", f.addSimple);
        resolve(handle, "ordax_ioreport_standin_script_add_states", f.addStates);
        resolve(handle, "ordax_ioreport_standin_script_push_frame", f.pushFrame);
        resolve(handle, "ordax_ioreport_standin_script_set_value", f.setValue);
        resolve(handle, "ordax_ioreport_standin_script_set_residency", f.setResidency);
        return f;
    }();
    return functions;
}

IOReportScript::IOReportScript() : functions_(load()) {
    functions_.reset();
}

IOReportScript::~IOReportScript() {
    functions_.useMachine();
}

void IOReportScript::handBackToMachine() {
    try {
        load().useMachine();
    } catch (const std::runtime_error&) {
        // A library this process cannot open holds no channels to forget.
    }
}

std::int32_t IOReportScript::simple(const char* group, const char* subgroup, const char* name,
                                    const char* unit) {
    return functions_.addSimple(group, subgroup, name, unit);
}

std::int32_t IOReportScript::states(const char* group, const char* subgroup, const char* name,
                                    const std::vector<std::string>& stateNames) {
    // The pointers borrow from stateNames, which outlives the call. A name's position in the list
    // is its state number, counted from 0.
    std::vector<const char*> names;
    for (const std::string& stateName : stateNames) {
        names.push_back(stateName.c_str());
    }
    return functions_.addStates(group, subgroup, name, static_cast<std::int32_t>(names.size()),
                                names.data());
}

// Returning the script lets a frame be written as one chain, such as script.frame().value(channel,
// 5).
IOReportScript& IOReportScript::frame() {
    functions_.pushFrame();
    return *this;
}

IOReportScript& IOReportScript::value(std::int32_t channel, std::int64_t value) {
    // The library answers 0 when it refuses the channel. Throwing stops the test at the wrong call
    // instead of letting it run on with a frame that lacks the value.
    if (functions_.setValue(channel, value) == 0) {
        throw std::invalid_argument("no such simple channel in the script");
    }
    return *this;
}

IOReportScript& IOReportScript::residency(std::int32_t channel, std::int32_t state,
                                          std::int64_t residency) {
    if (functions_.setResidency(channel, state, residency) == 0) {
        throw std::invalid_argument("no such state in the script");
    }
    return *this;
}

// The values {5, 0, 7} go to states 0, 1 and 2. A shorter list leaves the later states as they
// were in the frame; when a state is refused, the values before it have already been set.
IOReportScript& IOReportScript::residencies(std::int32_t channel,
                                            const std::vector<std::int64_t>& values) {
    for (std::size_t state = 0; state < values.size(); ++state) {
        residency(channel, static_cast<std::int32_t>(state), values[state]);
    }
    return *this;
}

}  // namespace ordax::test
