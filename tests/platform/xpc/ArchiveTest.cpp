/*
 * Sends typed values through the keyed archive and the frame format and checks that the receiver's
 * signature decides what is accepted. Point serves as the sample class, and roundTrip chains
 * encodeArguments, encodeFrame, decodeFrame and decodeArguments in that order. The mismatch table
 * and the frame tests skip the encoder and feed hand-made wire data to the decoders, where a
 * refusal shows as an XPCError. The last tests cover the neighbouring rules: which arguments take
 * class sets, which service names become socket paths, and which peers are admitted.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/xpc/Connection.hpp"

namespace ordax::platform::xpc {
namespace {

// Has one field of each scalar kind the archiver is asked for here. Encoding and decoding must
// agree on key and kind, because a mismatch raises no error and just leaves the default value.
class Point final : public Codable {
  public:
    static constexpr std::string_view kClassName = "Point";
    std::int64_t x = 0;
    double y = 0;
    bool flag = false;

    std::string className() const override { return std::string(kClassName); }
    void encode(KeyedArchiver& archiver) const override {
        archiver.encodeInt64("x", x);
        archiver.encodeDouble("y", y);
        archiver.encodeBool("flag", flag);
    }
    // Does not throw on odd input: a key that is absent or of the wrong kind yields zero or false.
    static std::shared_ptr<const Point> decode(const KeyedUnarchiver& keys) {
        auto point = std::make_shared<Point>();
        point->x = keys.decodeInt64("x");
        point->y = keys.decodeDouble("y");
        point->flag = keys.decodeBool("flag");
        return point;
    }
};

std::shared_ptr<const Point> makePoint(std::int64_t x, double y, bool flag) {
    auto point = std::make_shared<Point>();
    point->x = x;
    point->y = y;
    point->flag = flag;
    return point;
}

// A required array, so nil is refused in its place. The array's own class is listed beside those
// of its elements, since the container is checked as an object too.
Argument pointsArgument() {
    Argument argument = Argument::array(false);
    argument.classes.allow(kArrayClass).allow(kNumberClass).allow<Point>();
    return argument;
}

// Sends values through the wire format the way a connection does, frame bytes included.
std::vector<Value> roundTrip(const std::vector<Value>& values, const std::vector<Argument>& send,
                             const std::vector<Argument>& receive) {
    // A reply, since a request would also need a selector to be decoded.
    Frame frame;
    frame.kind = Frame::Kind::reply;
    frame.id = 7;
    // The two signatures are separate so that a test can let the sender pass something the
    // receiver does not allow.
    frame.arguments = encodeArguments(values, send);
    Frame decoded = decodeFrame(encodeFrame(frame));
    EXPECT_EQ(decoded.id, 7u);
    return decodeArguments(decoded.arguments, receive);
}

TEST(KeyedArchive, ObjectsArriveWithTheirClassAndFields) {
    // The text argument may be nil, which is why the empty second value below is accepted.
    std::vector<Argument> signature{pointsArgument(), Argument::string(true), Argument::integer(),
                                    Argument::real(), Argument::boolean()};
    auto values = roundTrip({Value(Array{Value(makePoint(-3, 1.5, true)), Value(std::int64_t{4})}),
                             Value(), Value(std::int64_t{-9}), Value(2.25), Value(true)},
                            signature, signature);
    ASSERT_EQ(values.size(), 5u);
    // Reading a value as another kind is caught by the null check, before the pointer is followed.
    const Array* items = values[0].as<Array>();
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->size(), 2u);
    auto point = (*items)[0].object<Point>();
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->x, -3);
    EXPECT_EQ(point->y, 1.5);
    EXPECT_TRUE(point->flag);
    EXPECT_EQ(*(*items)[1].as<std::int64_t>(), 4);
    EXPECT_TRUE(values[1].isNil());
    EXPECT_EQ(*values[2].as<std::int64_t>(), -9);
    EXPECT_EQ(*values[3].as<double>(), 2.25);
    EXPECT_TRUE(*values[4].as<bool>());
}

TEST(KeyedArchive, NonFiniteNumbersCrossUnchanged) {
    // The receiver decides what a non-finite number means; the archive must not hide one.
    std::vector<Argument> signature{pointsArgument()};
    auto values = roundTrip(
        {Value(Array{Value(makePoint(0, std::numeric_limits<double>::quiet_NaN(), false))})},
        signature, signature);
    // NaN compares unequal to itself, so an equality check would fail even on a correct transfer.
    EXPECT_TRUE(std::isnan((*values[0].as<Array>())[0].object<Point>()->y));
}

TEST(KeyedArchive, MissingOrMistypedKeysDecodeToDefaults) {
    // The text under "x" falls back to 0, the integer 3 under "y" is widened to 3.0, and the
    // missing "flag" becomes false.
    Json keys = {{"x", "text"}, {"y", 3}};
    auto point = Point::decode(KeyedUnarchiver(keys));
    EXPECT_EQ(point->x, 0);
    EXPECT_EQ(point->y, 3.0);
    EXPECT_FALSE(point->flag);
    auto empty = Point::decode(KeyedUnarchiver(Json::object()));
    EXPECT_EQ(empty->x, 0);
    EXPECT_EQ(empty->y, 0.0);
}

TEST(KeyedArchive, ClassesTheReceiverDoesNotAllowAreRefused) {
    std::vector<Argument> send{pointsArgument()};
    // The sender's signature still allows Point, so encoding goes through and the refusal comes
    // from the receiving side.
    Argument numbersOnly = Argument::array(false);
    numbersOnly.classes.allow(kArrayClass).allow(kNumberClass);
    EXPECT_THROW(roundTrip({Value(Array{Value(makePoint(1, 2, false))})}, send, {numbersOnly}),
                 XPCError);

    // A nested element is checked as strictly as the array itself.
    Argument texts = Argument::array(false);
    texts.classes.allow(kArrayClass).allow(kStringClass);
    // The same signature serves both sides, so the integer among texts may be refused at either
    // end; the test asks only that it does not get through.
    EXPECT_THROW(roundTrip({Value(Array{Value(std::int64_t{1})})}, {texts}, {texts}), XPCError);
}

// The arguments are in wire form, not Values, so a case can hold what an encoder following the
// signature would not produce.
struct MismatchCase {
    const char* name;
    Json arguments;
    std::vector<Argument> signature;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name on failure instead of
// the raw bytes of the struct.
void PrintTo(const MismatchCase& c, std::ostream* os) {
    *os << c.name;
}

class ArgumentMismatch : public testing::TestWithParam<MismatchCase> {};

TEST_P(ArgumentMismatch, IsRefused) {
    EXPECT_THROW(decodeArguments(GetParam().arguments, GetParam().signature), XPCError);
}

// Each row breaks one rule. "not a list" has an empty signature so that a count of zero would
// match and the container's kind alone is wrong; 2^63 is one more than a signed 64-bit integer
// holds. Objects travel as maps naming their class, so bare text is refused even where a string is
// expected.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentMismatch,
    testing::Values(
        MismatchCase{"too few", Json::array(), {Argument::boolean()}},
        MismatchCase{"too many", Json::array({true, true}), {Argument::boolean()}},
        MismatchCase{"not a list", Json::object(), {}},
        MismatchCase{"integer for Boolean", Json::array({1}), {Argument::boolean()}},
        MismatchCase{"real for integer", Json::array({1.5}), {Argument::integer()}},
        MismatchCase{
            "integer beyond 64-bit", Json::array({std::uint64_t{1} << 63}), {Argument::integer()}},
        MismatchCase{"text for real", Json::array({"1.5"}), {Argument::real()}},
        MismatchCase{"nil where required", Json::array({nullptr}), {Argument::string(false)}},
        MismatchCase{"bare text for an object", Json::array({"x"}), {Argument::string(true)}},
        MismatchCase{
            "object without class", Json::array({{{"value", "x"}}}), {Argument::string(true)}},
        MismatchCase{"text holding a number",
                     Json::array({{{"class", "NSString"}, {"value", 5}}}),
                     {Argument::string(true)}},
        MismatchCase{"unknown class",
                     Json::array({{{"class", "Shell"}, {"keys", {}}}}),
                     {Argument::string(true)}},
        MismatchCase{"nil inside an array",
                     Json::array({{{"class", "NSArray"}, {"items", {nullptr}}}}),
                     {pointsArgument()}}));

std::vector<std::uint8_t> cbor(const Json& json) {
    return Json::to_cbor(json);
}

TEST(Frames, MalformedBodiesAreRefused) {
    // The last three are valid replies but for one field each: a negative id, an unknown kind, and
    // arguments that are not a list.
    std::vector<std::vector<std::uint8_t>> bodies{
        {},
        {0xFF},
        {0xBF, 0x61},  // truncated map
        cbor(Json::array({1, 2})),
        cbor({{"kind", "request"}, {"id", 1}, {"arguments", Json::array()}}),  // no selector
        cbor({{"kind", "reply"}, {"id", -1}, {"arguments", Json::array()}}),
        cbor({{"kind", "notify"}, {"id", 1}, {"arguments", Json::array()}}),
        cbor({{"kind", "reply"}, {"id", 1}, {"arguments", 3}}),
    };
    for (const auto& body : bodies) {
        EXPECT_THROW(decodeFrame(body), XPCError) << "body of " << body.size() << " bytes";
    }
}

TEST(Frames, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // 200000 nested one-element arrays: a recursive reader would overflow the stack.
    std::vector<std::uint8_t> body(200000, 0x81);
    // Completes the innermost array, so the document is well formed and its depth is the reason
    // for the refusal.
    body.push_back(0x01);
    EXPECT_THROW(decodeFrame(body), XPCError);
}

TEST(Frames, ABodyAboveTheBoundIsNeverSent) {
    Frame frame;
    // The text alone fills the bound; the bytes around it push the body over.
    frame.arguments = Json::array({std::string(kMaxFrameBytes, 'x')});
    EXPECT_THROW(encodeFrame(frame), XPCError);
}

TEST(Frames, RequestsKeepSelectorAndArguments) {
    Frame frame;
    frame.kind = Frame::Kind::request;
    frame.id = 42;
    frame.selector = "setFanModeWithFanID:enabled:reply:";
    frame.arguments = Json::array({1, true});
    Frame decoded = decodeFrame(encodeFrame(frame));
    EXPECT_EQ(decoded.kind, Frame::Kind::request);
    EXPECT_EQ(decoded.id, 42u);
    EXPECT_EQ(decoded.selector, frame.selector);
    EXPECT_EQ(decoded.arguments, frame.arguments);
}

TEST(Interfaces, ClassesCanOnlyBeSetOnObjectArgumentsOfKnownSelectors) {
    // Takes an integer and replies with an array, so the selector has one argument that can carry
    // classes and one that cannot.
    Interface interface("Probe", {Method{"get:", {Argument::integer()}, {Argument::array(false)}}});
    ClassSet classes;
    classes.allow(kArrayClass).allow<Point>();
    // The last parameter picks the reply's arguments over the call's. With false, index 0 is the
    // integer, which is no object and takes no classes.
    interface.setClasses(classes, "get:", 0, true);
    EXPECT_EQ(interface.classes("get:", 0, true).names(),
              (std::set<std::string, std::less<>>{"NSArray", "Point"}));
    EXPECT_THROW(interface.setClasses(classes, "get:", 0, false), XPCError);
    EXPECT_THROW(interface.setClasses(classes, "put:", 0, true), XPCError);
}

TEST(ServicePlaces, NamesThatWouldLeaveTheDirectoryAreRefused) {
    ServiceDirectory directory = ServiceDirectory::at("/tmp/services");
    EXPECT_EQ(directory.socketPath("io.ordax.service"), "/tmp/services/io.ordax.service.sock");
    // A name becomes part of a file path, so separators, a leading dot, spaces and the empty name
    // are all turned down.
    for (const char* name : {"", "../etc/passwd", "a/b", "..", ".hidden", "name with space"}) {
        EXPECT_THROW(directory.socketPath(name), XPCError) << name;
    }
    // The name is fine here but the path is not: 120 characters plus "/x.sock" make 127, and a
    // Unix socket address on Linux has room for 108.
    EXPECT_THROW(ServiceDirectory::at(std::string(120, 'd')).socketPath("x"), XPCError);
}

TEST(PeerChecks, RootOrAMemberOfTheSocketGroupOnly) {
    // The fields are process, user and group. User 0 passes although its group, 12345, is not the
    // 777 asked for.
    EXPECT_TRUE(isRootOrMemberOfGroup({1, 0, 12345}, 777));
    // nobody's own group admits it; the group the process claims does not.
    EXPECT_TRUE(isRootOrMemberOfGroup({1, 65534, 65534}, 65534));
    // The peer claims group 0, the very group asked for, and is still refused: membership is
    // looked up for the user, not read from the credentials.
    EXPECT_FALSE(isRootOrMemberOfGroup({1, 65534, 0}, 0));
    // A uid without a user entry belongs to no group.
    EXPECT_FALSE(isRootOrMemberOfGroup({1, 54321, 54321}, 54321));
}

}  // namespace
}  // namespace ordax::platform::xpc
