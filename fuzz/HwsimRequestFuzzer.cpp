// Bytes on a connection to the simulated machine, served as its server serves them: cut into
// frames, each answered by the request handler of a fresh machine in stepped time (so that the
// test-control requests are reached too), as a CBOR request or an SMC call frame, each reply
// framed. Nothing may escape, and every reply must be one its client reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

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
    std::vector<std::uint8_t> reply;
    while (auto frame = input.next()) {
        reply.clear();
        handler.answer(*frame, peer, reply);
        // A request of either kind gets a reply of its own kind that its reader takes.
        if (platform::isHwsimSmcCallFrame(*frame)) {
            if (!platform::readHwsimSmcCallFrame(reply)) {
                std::abort();
            }
        } else if (!platform::decodeHwsimMessage(reply)) {
            std::abort();
        }
        (void)platform::framed(reply, platform::kMaxHwsimFrameBytes);
    }
    return 0;
}
