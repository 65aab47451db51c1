/*
 * Checks the byte-level layers of local messaging from the bottom up: CBOR documents and flat
 * maps, frames with a four-byte big-endian length in front, and timed transfers between two
 * connected sockets. The decoding tests run tables of byte strings against small limits, so both
 * sides of each limit can be written by hand. The frame tests work on plain buffers, which lets
 * them cut a stream at chosen points. The transfer tests use a fresh SocketPair per scenario and
 * shut down its sending side to play a peer that leaves.
 */
#include <chrono>
#include <csignal>
#include <limits>
#include <optional>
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

// Where a frame another thread sends is awaited: only a broken transfer waits this long.
constexpr auto kPatience = 60s;

// Both ends belong to this process. Tests send on fds[0] and receive on fds[1]; shutting down
// writing on fds[0] ends the stream for the reader while the descriptor itself stays open for the
// destructor to close.
struct SocketPair {
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

// The null is no container, so nested(4) is 81 81 81 81 F6 and counts as four levels, not five.
Bytes nested(std::size_t depth) {
    Bytes bytes(depth, 0x81);  // arrays of one element each
    bytes.push_back(0xF6);     // null
    return bytes;
}

// The head carries no count, so a reader has to count entries as they come. indefiniteArray(8) is
// ten bytes: 9F, eight times the integer 1, and the closing FF.
Bytes indefiniteArray(std::size_t entries) {
    Bytes bytes(entries + 2, 0x01);
    bytes.front() = 0x9F;
    bytes.back() = 0xFF;
    return bytes;
}

TEST(CborDecoding, TakesDocumentsWithinTheLimitsAndRefusesEverythingElse) {
    // Four levels of nesting and eight entries.
    const CborLimits limits{4, 8};
    struct Case {
        std::string name;
        Bytes bytes;
        bool accepted;
    };
    // Limits are tested one step apart, four levels against five and eight entries against nine,
    // so an off-by-one in either direction fails. The chunked text 7F 61 61 FF is complete and
    // well formed, yet refused: strings of indefinite length are turned down as such, not just
    // when they nest deeply.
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
        {"a text in definite chunks of indefinite length", Bytes{0x7F, 0x61, 0x61, 0xFF}, false},
        // Each chunk of an indefinite string made the reader recurse once: out of stack.
        {"indefinite strings nested 20,000 deep", Bytes(20'000, 0x7F), false},
        {"a tag around a value", Bytes{0xC1, 0x01}, false},
        {"a break outside any container", Bytes{0xFF}, false},
    };
    for (auto& [name, bytes] : test::hostileCborBodies()) {
        cases.push_back({name, bytes, false});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(decodeCbor(c.bytes, limits).has_value(), c.accepted) << c.name;
    }
    // The table proves acceptance alone; this comparison proves that the decoded content is right
    // too.
    EXPECT_EQ(*decodeCbor(Json::to_cbor({{"a", Json::array({1, "b"})}}), limits),
              (Json{{"a", Json::array({1, "b"})}}));
}

// An owning copy, so the results remain usable once the visited buffer is gone. At most one of the
// two values is set; a field of another kind leaves both empty.
struct ReadField {
    std::string name;
    std::optional<std::int64_t> integer;
    std::optional<Bytes> bytes;
    bool operator==(const ReadField&) const = default;
};

// The fields visitFlatCborMap hands out, copied; nothing when it refuses the bytes.
std::optional<std::vector<ReadField>> readFlat(const Bytes& bytes, CborLimits limits = {}) {
    std::vector<ReadField> fields;
    // Captures nothing: the vector to fill comes in through the context pointer handed over with
    // the callback.
    auto collect = [](void* context, const CborField& field) {
        std::optional<Bytes> bytes;
        // Keeps empty bytes apart from no bytes: the first gives an engaged optional holding
        // nothing, the second an empty optional.
        if (field.bytes) {
            bytes = Bytes(field.bytes->begin(), field.bytes->end());
        }
        static_cast<std::vector<ReadField>*>(context)->push_back(
            {std::string(field.name), field.integer, bytes});
        return true;
    };
    // Fields collected before a refusal are dropped, so a half-read map cannot pass for a short
    // one, and an empty map still returns an empty list.
    if (!visitFlatCborMap(bytes, limits, collect, &fields)) {
        return std::nullopt;
    }
    return fields;
}

TEST(FlatCborMaps, AreReadInPlaceWithTheValuesTheDocumentReaderFinds) {
    // CBOR stores a negative number n as -1 - n, so the smallest value travels as 2^63 - 1, the
    // same magnitude as the largest. One more on either side would no longer fit the signed type.
    const std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string name;
        Json document;
        std::vector<ReadField> fields;
    };
    // Expected fields stand in key order because nlohmann sorts object keys: "output" comes before
    // "status" although the literal names it last. Among the integers, 23 fits in the head byte,
    // 24 takes one byte more, 65535 two and 4294967296 eight; the refusal status -536870207
    // supplies the four-byte size.
    const std::vector<Case> cases = {
        {"an SMC reply",
         {{"status", 0}, {"output", Json::binary(Bytes(80, 7))}},
         {{"output", std::nullopt, Bytes(80, 7)}, {"status", 0, std::nullopt}}},
        {"a refusal", {{"status", -536870207}}, {{"status", -536870207, std::nullopt}}},
        {"integers of every head size",
         {{"a", 23}, {"b", 24}, {"c", 65535}, {"d", 4294967296}, {"e", largest}, {"f", smallest}},
         {{"a", 23, std::nullopt},
          {"b", 24, std::nullopt},
          {"c", 65535, std::nullopt},
          {"d", 4294967296, std::nullopt},
          {"e", largest, std::nullopt},
          {"f", smallest, std::nullopt}}},
        // Read, but neither an integer nor bytes: the caller sees the name and nothing else.
        {"plain values of other kinds",
         {{"big", std::numeric_limits<std::uint64_t>::max()},
          {"float", 2.5},
          {"text", "a text longer than twenty-three bytes"},
          {"yes", true},
          {"nothing", nullptr}},
         {{"big", std::nullopt, std::nullopt},
          {"float", std::nullopt, std::nullopt},
          {"nothing", std::nullopt, std::nullopt},
          {"text", std::nullopt, std::nullopt},
          {"yes", std::nullopt, std::nullopt}}},
        {"an empty map", Json::object(), {}},
        {"empty bytes and an empty name", {{"", Json::binary({})}}, {{"", std::nullopt, Bytes{}}}},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Json::to_cbor(c.document);
        EXPECT_EQ(readFlat(bytes), c.fields) << c.name;
        // The document reader has to accept the same bytes, or the two readers would disagree on
        // what a valid reply is.
        EXPECT_TRUE(decodeCbor(bytes, {}).has_value()) << c.name;
    }
}

TEST(FlatCborMaps, RefuseEverythingButOneMapOfPlainValues) {
    const CborLimits limits{16, 3};
    const Bytes reply = Json::to_cbor({{"status", 0}});
    // The extra 0x00 is itself a complete CBOR integer, so the refusal has to come from checking
    // that nothing follows the map.
    Bytes trailing = reply;
    trailing.push_back(0x00);
    // A map of one entry with the key "a", whose value announces 2^63 bytes and brings none. That
    // length does not fit a signed 64-bit offset, so it has to be compared with what is left
    // before it is used.
    Bytes announcedBytes = {0xA1, 0x61, 'a'};
    auto huge = test::cborHead64(2, 1ull << 63);
    announcedBytes.insert(announcedBytes.end(), huge.begin(), huge.end());
    struct Case {
        std::string name;
        Bytes bytes;
    };
    // Where the bytes begin with A1 61 'a', the map head and its key are valid and the fault lies
    // in what follows. For example, 0x45 announces five bytes where two follow, and 0x19 wants a
    // two-byte number where one byte is left.
    std::vector<Case> cases = {
        {"nothing", {}},
        {"an array", Json::to_cbor(Json::array({1, 2}))},
        {"a number", Json::to_cbor(5)},
        {"a nested array", Json::to_cbor({{"names", Json::array({"a"})}})},
        {"a nested map", Json::to_cbor({{"dictionary", {{"a", 1}}}})},
        {"four entries where three are allowed",
         Json::to_cbor({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}})},
        {"a map of indefinite length", {0xBF, 0x61, 'a', 0x01, 0xFF}},
        {"bytes of indefinite length", {0xA1, 0x61, 'a', 0x5F, 0x41, 0x01, 0xFF}},
        {"a key that is not a text", {0xA1, 0x01, 0x01}},
        {"a tagged value", {0xA1, 0x61, 'a', 0xC1, 0x01}},
        {"an undefined value", {0xA1, 0x61, 'a', 0xF7}},
        {"a one-byte simple value", {0xA1, 0x61, 'a', 0xF8, 0x20}},
        {"a reserved head", {0xA1, 0x61, 'a', 0x1C}},
        {"bytes announcing more than follows", {0xA1, 0x61, 'a', 0x45, 1, 2}},
        {"bytes announcing 2^63", announcedBytes},
        {"a key announcing more than follows", {0xA1, 0x65, 'a', 'b'}},
        {"a head cut short", {0xA1, 0x61, 'a', 0x19, 0x01}},
        {"a missing value", {0xA1, 0x61, 'a'}},
        {"bytes after the map", trailing},
    };
    for (auto& [name, bytes] : test::hostileCborBodies()) {
        cases.push_back({name, bytes});
    }
    for (const Case& c : cases) {
        EXPECT_FALSE(readFlat(c.bytes, limits).has_value()) << c.name;
    }
    // The control: the untouched reply passes under the same limits, so the trailing-byte case
    // fails for its one added byte.
    EXPECT_TRUE(readFlat(reply, limits).has_value());
}

TEST(FlatCborMaps, StopAtTheFirstFieldTheVisitorRefuses) {
    int visited = 0;
    // Counts before refusing. A reader that ignored the answer would leave the count at 2, and one
    // that stopped but reported success would fail the first check.
    auto refuseFirst = [](void* context, const CborField&) {
        ++*static_cast<int*>(context);
        return false;
    };
    EXPECT_FALSE(visitFlatCborMap(Json::to_cbor({{"a", 1}, {"b", 2}}), {}, refuseFirst, &visited));
    EXPECT_EQ(visited, 1);
}

TEST(CborAppender, WritesNlohmannsBytesBehindWhatTheBufferHolds) {
    // Lengths and numbers sit where the CBOR head changes size: keys of 23, 24, 256 and 65536
    // characters, and -24 against -25, which are stored as 23 and 24. The 42 is a binary subtype,
    // which nlohmann writes as a tag ahead of the bytes.
    const std::vector<Json> documents = {
        {{"op", "smc"}, {"selector", 2u}, {"input", Json::binary(Bytes(80, 1))}},
        {{std::string(23, 'k'), 1}, {std::string(24, 'k'), -1}, {std::string(256, 'k'), 2.5}},
        {{std::string(65536, 'k'), nullptr}},
        Json::array({1, -24, -25, 255, 256, 65536, 4294967296, -4294967297, true, "text"}),
        {{"nested", {{"deeper", Json::array({Json::object(), Json::array()})}}}},
        Json::binary(Bytes(300, 9), 42),
        Json::object(),
        "just a text",
        std::numeric_limits<std::uint64_t>::max(),
    };
    // The leading 0xAA must survive. The buffer is not cleared between documents either, so each
    // comparison also covers what earlier appends wrote.
    Bytes buffer = {0xAA};
    CborAppender encoder(buffer);
    Bytes expected = {0xAA};
    for (const Json& document : documents) {
        encoder.append(document);
        const Bytes alone = Json::to_cbor(document);
        expected.insert(expected.end(), alone.begin(), alone.end());
        // Cut to 80 characters because one document has a key of 65536.
        EXPECT_EQ(buffer, expected) << document.dump().substr(0, 80);
    }
}

TEST(Frames, SealedInPlaceAreThoseFramedFromACopyAndALongBodyIsCutAway) {
    const Bytes body = {1, 2, 3};
    // Two bytes of earlier content, four left free for the length, then the body. Sealing from
    // offset 2 fills in the gap, giving 9 9 0 0 0 3 1 2 3.
    Bytes buffer = {9, 9, 0, 0, 0, 0, 1, 2, 3};
    ASSERT_TRUE(sealFrame(buffer, 2, 3));
    Bytes expected = {9, 9};
    const auto frame = framed(body, 3);
    ASSERT_TRUE(frame);
    expected.insert(expected.end(), frame->begin(), frame->end());
    EXPECT_EQ(buffer, expected);

    // From offset 1 there are eight bytes, four for the length and four of body, one above the
    // limit of 3. The failed frame is removed and the byte in front of it stays, so the buffer can
    // still be used for what it held.
    Bytes tooLong = {9, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_FALSE(sealFrame(tooLong, 1, 3));
    EXPECT_EQ(tooLong, (Bytes{9}));
    // Two bytes behind the offset cannot even hold the length; the same cutting back applies.
    Bytes noRoom = {9, 0, 0};
    EXPECT_FALSE(sealFrame(noRoom, 1, 3));
    EXPECT_EQ(noRoom, (Bytes{9}));
}

TEST(FrameAssembler, GivesWholeFramesInOrderFromPiecesOfAnySize) {
    Bytes stream;
    // The empty body in the middle makes a frame of four length bytes alone, which has to come out
    // as an empty body and not be taken for no frame.
    for (const Bytes& body : {Bytes{1, 2, 3}, Bytes{}, Bytes(300, 7)}) {
        auto frame = framed(body, 1024);
        ASSERT_TRUE(frame);
        stream.insert(stream.end(), frame->begin(), frame->end());
    }
    // Each body is read before the next piece arrives: copied out, or seen in place.
    for (bool inPlace : {false, true}) {
        // The stream is 7 + 4 + 304 = 315 bytes. Pieces of 1 and 3 split the length itself, 64
        // splits the long body, and 4096 delivers all three frames at once.
        for (std::size_t piece : {1u, 3u, 64u, 4096u}) {
            FrameAssembler assembler(1024);
            std::vector<Bytes> bodies;
            for (std::size_t at = 0; at < stream.size(); at += piece) {
                std::size_t count = std::min(piece, stream.size() - at);
                ASSERT_TRUE(assembler.append(std::span(stream.data() + at, count)));
                // A loop and not a single check, since one piece may complete several frames.
                while (assembler.hasFrame()) {
                    if (inPlace) {
                        // What take() returns is copied at once, before another append may change
                        // the bytes behind it.
                        auto body = assembler.take();
                        bodies.emplace_back(body->begin(), body->end());
                    } else {
                        bodies.push_back(*assembler.next());
                    }
                }
            }
            EXPECT_EQ(bodies, (std::vector<Bytes>{{1, 2, 3}, {}, Bytes(300, 7)}))
                << piece << (inPlace ? " in place" : "");
            EXPECT_EQ(assembler.bufferedBytes(), 0u);
            EXPECT_FALSE(assembler.take().has_value());
        }
    }
}

TEST(FrameAssembler, RefusesALengthAboveItsLimitBeforeTheBodyArrives) {
    FrameAssembler assembler(16);
    // The four length bytes announce 17 against a limit of 16, and the append fails with no body
    // byte seen.
    EXPECT_FALSE(assembler.append(Bytes{0, 0, 0, 17}));
    EXPECT_FALSE(assembler.next().has_value());
    // The refusal lasts: after a bad length there is no telling where the next frame begins, so
    // further bytes are turned down too.
    EXPECT_FALSE(assembler.append(Bytes{0}));
    EXPECT_FALSE(framed(Bytes(17), 16).has_value());
}

TEST(SocketTransfer, AFrameCrossesAndAnOversizedOneIsRefused) {
    SocketPair pair;
    ASSERT_TRUE(sendFrame(pair.fds[0], Bytes{9, 8, 7}, 16, 1s));
    EXPECT_EQ(receiveFrame(pair.fds[1], 16, {1s, 1s}), (Bytes{9, 8, 7}));
    // The sender's limit of 32 lets the 17 bytes out, so it is the receiver's own limit of 16 that
    // refuses them.
    ASSERT_TRUE(sendFrame(pair.fds[0], Bytes(17), 32, 1s));
    EXPECT_FALSE(receiveFrame(pair.fds[1], 16, {1s, 1s}).has_value());
}

TEST(SocketTransfer, ReceivingIntoAnAssemblerWaitsForAWholeFrameAndKeepsWhatFollows) {
    SocketPair pair;
    Bytes stream;
    for (const Bytes& body : {Bytes{1, 2, 3}, Bytes(5000, 4)}) {
        auto frame = framed(body, 8192);
        stream.insert(stream.end(), frame->begin(), frame->end());
    }
    // The first frame arrives in two pieces with a pause between them; the second with its end.
    std::thread sender([&] {
        // Two bytes are half of the length, so the receiver cannot yet know how long the body is.
        sendAll(pair.fds[0], std::span(stream.data(), 2), 1s);
        std::this_thread::sleep_for(50ms);
        sendAll(pair.fds[0], std::span(stream.data() + 2, stream.size() - 2), 1s);
    });
    FrameAssembler assembler(8192);
    ASSERT_TRUE(receiveFrameInto(pair.fds[1], assembler, kPatience));
    // Compared before the next receive, which may write to the assembler this body is viewed in.
    auto first = assembler.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(Bytes(first->begin(), first->end()), (Bytes{1, 2, 3}));
    // Bytes of the second frame may have been read along with the first. They wait in the
    // assembler, so the same one has to be passed again; a fresh one would start in the middle of
    // a frame.
    ASSERT_TRUE(receiveFrameInto(pair.fds[1], assembler, kPatience));
    auto second = assembler.take();
    ASSERT_TRUE(second);
    EXPECT_EQ(Bytes(second->begin(), second->end()), Bytes(5000, 4));
    sender.join();
}

TEST(SocketTransfer, ReceivingIntoAnAssemblerFailsOnTimeEndOfStreamAndOversize) {
    {
        SocketPair pair;
        FrameAssembler assembler(16);
        ASSERT_TRUE(sendAll(pair.fds[0], Bytes{0, 0, 0, 3, 1}, 1s));  // a frame that never ends
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(receiveFrameInto(pair.fds[1], assembler, 100ms));
        // Shows that the call waited out its limit instead of giving up on the incomplete frame
        // early.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    }
    {
        SocketPair pair;
        FrameAssembler assembler(16);
        ASSERT_TRUE(sendAll(pair.fds[0], Bytes{0, 0, 0, 3, 1}, 1s));
        ::shutdown(pair.fds[0], SHUT_WR);
        EXPECT_FALSE(receiveFrameInto(pair.fds[1], assembler, 1s));
    }
    {
        SocketPair pair;
        FrameAssembler assembler(16);
        // The length alone, one above the limit, with no body to follow: the refusal does not
        // depend on more bytes arriving.
        ASSERT_TRUE(sendAll(pair.fds[0], Bytes{0, 0, 0, 17}, 1s));
        EXPECT_FALSE(receiveFrameInto(pair.fds[1], assembler, 1s));
    }
}

TEST(SocketTransfer, ReceivingWhileThePeerStaysRefusesWhatAPeerThatLeftSent) {
    // Two frames of five bytes each, sent in one go so that both can be waiting when the first is
    // asked for.
    const Bytes two = [] {
        Bytes bytes = *framed(Bytes{1}, 16);
        Bytes second = *framed(Bytes{2}, 16);
        bytes.insert(bytes.end(), second.begin(), second.end());
        return bytes;
    }();
    {
        SocketPair pair;  // a peer that stays gets both frames, the second out of the buffer
        FrameAssembler assembler(16);
        ASSERT_TRUE(sendAll(pair.fds[0], two, 1s));
        ASSERT_TRUE(receiveFrameWhilePeerStays(pair.fds[1], assembler, 1s));
        EXPECT_EQ(assembler.next(), (Bytes{1}));
        ASSERT_TRUE(receiveFrameWhilePeerStays(pair.fds[1], assembler, 1s));
        EXPECT_EQ(assembler.next(), (Bytes{2}));
    }
    {
        SocketPair pair;  // a whole frame waits unread, but its sender has gone
        FrameAssembler assembler(16);
        ASSERT_TRUE(sendAll(pair.fds[0], two, 1s));
        ::shutdown(pair.fds[0], SHUT_WR);
        // Complete data is not enough here; the peer's presence counts even when a frame could be
        // read.
        EXPECT_FALSE(receiveFrameWhilePeerStays(pair.fds[1], assembler, 1s));
    }
    {
        SocketPair pair;  // the sender goes after the first frame was taken
        FrameAssembler assembler(16);
        ASSERT_TRUE(sendAll(pair.fds[0], two, 1s));
        ASSERT_TRUE(receiveFrameWhilePeerStays(pair.fds[1], assembler, 1s));
        EXPECT_EQ(assembler.next(), (Bytes{1}));
        ::shutdown(pair.fds[0], SHUT_WR);
        // The second frame was sent before the peer left, yet it is refused, so presence is
        // checked for each frame and not just for the first.
        EXPECT_FALSE(receiveFrameWhilePeerStays(pair.fds[1], assembler, 1s));
    }
    {
        SocketPair pair;  // and a quiet peer is waited for no longer than the limit
        FrameAssembler assembler(16);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(receiveFrameWhilePeerStays(pair.fds[1], assembler, 100ms));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    }
}

TEST(SocketTransfer, WaitsNoLongerThanItsTimeLimit) {
    SocketPair pair;
    auto started = std::chrono::steady_clock::now();
    Bytes buffer(4);
    EXPECT_FALSE(receiveAll(pair.fds[1], buffer, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    // A peer that takes nothing: the send gives up once its buffer is full and the time is out.
    Bytes flood(8 << 20);
    // The 8 MiB have to exceed what the socket buffers take in, or the send would succeed without
    // a reader.
    EXPECT_FALSE(sendAll(pair.fds[0], flood, 100ms));
}

TEST(SocketTransfer, EndsOnTheEndOfTheStream) {
    SocketPair pair;
    ASSERT_TRUE(sendAll(pair.fds[0], Bytes{1, 2}, 1s));
    ::shutdown(pair.fds[0], SHUT_WR);
    // Four bytes are wanted and two arrive. With no time limit, the end of the stream is what has
    // to end the wait; a receive that missed it would hang here.
    Bytes buffer(4);
    EXPECT_FALSE(receiveAll(pair.fds[1], buffer, kNoTimeout));
}

// A signal that interrupted a receive once passed for a lost peer.
TEST(SocketTransfer, ASignalDoesNotEndAReceive) {
    // The empty handler keeps SIGUSR1 from ending the process, its default action, while still
    // interrupting a blocked system call.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);  // no SA_RESTART
    SocketPair pair;
    std::optional<Bytes> received;
    std::thread receiver([&] { received = receiveFrame(pair.fds[1], 16, {kPatience, kPatience}); });
    // The pauses give the receiver time to block, so signals reach it while it waits; the frame is
    // sent after the last one.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        ::pthread_kill(receiver.native_handle(), SIGUSR1);
    }
    ASSERT_TRUE(sendFrame(pair.fds[0], Bytes{4, 2}, 16, 1s));
    // Joining comes first: it makes the thread's result readable here and keeps the handler in
    // place until the receiver is done.
    receiver.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(received, (Bytes{4, 2}));
}

TEST(PeerCredentials, AreThoseOfTheProcessAtTheOtherEnd) {
    SocketPair pair;
    // A socket pair has this process at both ends, so the peer's ids must equal our own.
    auto peer = peerCredentials(pair.fds[0]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_FALSE(peerCredentials(-1).has_value());
}

}  // namespace
}  // namespace ordax::platform
