#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/unix_socket/UnixSocket.hpp"
#include "support/HostileCbor.hpp"

namespace ordax::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

struct SocketPair {
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

Bytes nested(std::size_t depth) {
    Bytes bytes(depth, 0x81);  // arrays of one element each
    bytes.push_back(0xF6);     // null
    return bytes;
}

Bytes indefiniteArray(std::size_t entries) {
    Bytes bytes(entries + 2, 0x01);
    bytes.front() = 0x9F;
    bytes.back() = 0xFF;
    return bytes;
}

TEST(CborDecoding, TakesDocumentsWithinTheLimitsAndRefusesEverythingElse) {
    const CborLimits limits{4, 8};
    struct Case {
        std::string name;
        Bytes bytes;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"a map", Json::to_cbor({{"op", "smc"}, {"input", Json::binary({1, 2})}}), true},
        {"nesting at the limit", nested(4), true},
        {"nesting past the limit", nested(5), false},
        {"eight entries", Json::to_cbor(Json::array({1, 2, 3, 4, 5, 6, 7, 8})), true},
        {"nine entries", Json::to_cbor(Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9})), false},
        {"eight entries of indefinite length", indefiniteArray(8), true},
        {"nine entries of indefinite length", indefiniteArray(9), false},
        {"trailing bytes", Bytes{0x01, 0x02}, false},
        {"a truncated document", Bytes{0x82, 0x01}, false},
        {"nothing", Bytes{}, false},
        {"a text announcing 2^63 bytes", test::cborHead64(3, 1ull << 63), false},
    };
    for (auto& [name, bytes] : test::hostileCborBodies()) {
        cases.push_back({name, bytes, false});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(decodeCbor(c.bytes, limits).has_value(), c.accepted) << c.name;
    }
    EXPECT_EQ(*decodeCbor(Json::to_cbor({{"a", Json::array({1, "b"})}}), limits),
              (Json{{"a", Json::array({1, "b"})}}));
}

TEST(FrameAssembler, GivesWholeFramesInOrderFromPiecesOfAnySize) {
    Bytes stream;
    for (const Bytes& body : {Bytes{1, 2, 3}, Bytes{}, Bytes(300, 7)}) {
        auto frame = framed(body, 1024);
        ASSERT_TRUE(frame);
        stream.insert(stream.end(), frame->begin(), frame->end());
    }
    for (std::size_t piece : {1u, 3u, 64u, 4096u}) {
        FrameAssembler assembler(1024);
        std::vector<Bytes> bodies;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            std::size_t count = std::min(piece, stream.size() - at);
            ASSERT_TRUE(assembler.append(std::span(stream.data() + at, count)));
            while (assembler.hasFrame()) {
                bodies.push_back(*assembler.next());
            }
        }
        EXPECT_EQ(bodies, (std::vector<Bytes>{{1, 2, 3}, {}, Bytes(300, 7)})) << piece;
        EXPECT_EQ(assembler.bufferedBytes(), 0u);
    }
}

TEST(FrameAssembler, RefusesALengthAboveItsLimitBeforeTheBodyArrives) {
    FrameAssembler assembler(16);
    EXPECT_FALSE(assembler.append(Bytes{0, 0, 0, 17}));
    EXPECT_FALSE(assembler.next().has_value());
    EXPECT_FALSE(assembler.append(Bytes{0}));
    EXPECT_FALSE(framed(Bytes(17), 16).has_value());
}

TEST(SocketTransfer, AFrameCrossesAndAnOversizedOneIsRefused) {
    SocketPair pair;
    ASSERT_TRUE(sendFrame(pair.fds[0], Bytes{9, 8, 7}, 16, 1s));
    EXPECT_EQ(receiveFrame(pair.fds[1], 16, {1s, 1s}), (Bytes{9, 8, 7}));
    ASSERT_TRUE(sendFrame(pair.fds[0], Bytes(17), 32, 1s));
    EXPECT_FALSE(receiveFrame(pair.fds[1], 16, {1s, 1s}).has_value());
}

TEST(SocketTransfer, WaitsNoLongerThanItsTimeLimit) {
    SocketPair pair;
    auto started = std::chrono::steady_clock::now();
    Bytes buffer(4);
    EXPECT_FALSE(receiveAll(pair.fds[1], buffer, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    // A peer that takes nothing: the send gives up once its buffer is full and the time is out.
    Bytes flood(8 << 20);
    EXPECT_FALSE(sendAll(pair.fds[0], flood, 100ms));
}

TEST(SocketTransfer, EndsOnTheEndOfTheStream) {
    SocketPair pair;
    ASSERT_TRUE(sendAll(pair.fds[0], Bytes{1, 2}, 1s));
    ::shutdown(pair.fds[0], SHUT_WR);
    Bytes buffer(4);
    EXPECT_FALSE(receiveAll(pair.fds[1], buffer, kNoTimeout));
}

// A signal that interrupted a receive once passed for a lost peer.
TEST(SocketTransfer, ASignalDoesNotEndAReceive) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);  // no SA_RESTART
    SocketPair pair;
    std::optional<Bytes> received;
    std::thread receiver([&] { received = receiveFrame(pair.fds[1], 16, {5s, 5s}); });
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        ::pthread_kill(receiver.native_handle(), SIGUSR1);
    }
    ASSERT_TRUE(sendFrame(pair.fds[0], Bytes{4, 2}, 16, 1s));
    receiver.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(received, (Bytes{4, 2}));
}

TEST(PeerCredentials, AreThoseOfTheProcessAtTheOtherEnd) {
    SocketPair pair;
    auto peer = peerCredentials(pair.fds[0]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_FALSE(peerCredentials(-1).has_value());
}

}  // namespace
}  // namespace ordax::platform
