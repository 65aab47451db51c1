// Bytes on a connection to the simulated machine, served as its server serves them: cut into
// frames, each decoded and answered by the request handler of a fresh machine in stepped time
// (so that the test-control requests are reached too), each reply framed. Nothing may escape.
#include <cstddef>
#include <cstdint>
#include <span>

#include "RequestHandler.hpp"
#include "SimulatedMachine.hpp"
#include "platform/hwsim/Hwsim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace platform = ordax::platform;
    ordax::hwsim::SimulatedMachine machine(ordax::hwsim::MachineProfile{});
    ordax::hwsim::RequestHandler handler(machine, true);
    if (size == 0) {
        return 0;
    }
    // The first byte says who asks (odd: the machine's own user, who may write and steer it);
    // the rest is what arrives on the connection.
    ordax::hwsim::Peer peer{0, (data[0] & 1) != 0};
    platform::FrameAssembler input(platform::kMaxHwsimFrameBytes);
    input.append(std::span(data + 1, size - 1));
    while (auto frame = input.next()) {
        auto request = platform::decodeHwsimMessage(*frame);
        platform::HwsimMessage reply =
            request ? handler.handle(*request, peer)
                    : platform::HwsimMessage{{"status", platform::kIOReturnBadArgument}};
        (void)platform::framed(platform::HwsimMessage::to_cbor(reply),
                               platform::kMaxHwsimFrameBytes);
    }
    return 0;
}
