/*
 * Exercises fetching and parsing of a local model listing against a loopback HTTP server whose
 * routes each test sets. A fetch refuses a bad endpoint or time-out before sending anything, then
 * parses the first listing into trimmed, merged and sorted entries. If there are entries but none
 * is loaded, a second path on the same server is asked for loaded flags. Trouble with the first
 * listing surfaces as LocalModelCatalogError, while trouble with the second leaves the first
 * answer standing. The server's record of requests shows what was really sent.
 */
#include "profiling/LocalModelCatalogService.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/LoopbackHTTPServer.hpp"

namespace ordax {
namespace {

using test::LoopbackHTTPServer;
using Entries = std::vector<LocalModelCatalogEntry>;

// Where the time-out is not the subject: generous, so that a loaded or instrumented run (a 16 MiB
// listing under ThreadSanitizer took longer than 5 s to arrive) still gets its answer.
constexpr double kTimeout = 60;
// Where a server that never answers is waited out.
constexpr double kHangingTimeout = 5;

// Turns the expected exception into text that can be compared. A fetch that succeeds gives "no
// failure", which matches none of the expected messages, and an exception of another type passes
// through to the test framework.
std::string failureText(const LocalModelCatalogService& service) {
    try {
        service.fetchCatalog();
    } catch (const LocalModelCatalogError& error) {
        return error.what();
    }
    return "no failure";
}

TEST(LocalModelCatalogService, ListingsAreNormalisedMergedAndSorted) {
    // The bodies are raw string literals, so the \n inside an id is a JSON escape that decodes to
    // a newline and is then trimmed. A null flag counts as absent: entry c with "loaded" null is
    // settled by "is_loaded" false, and its "running" state is not consulted.
    const struct {
        const char* name;
        std::string body;
        Entries entries;
    } cases[] = {
        {"ids are trimmed and a blank id is dropped",
         R"({"object":"list","data":[{"id":"  qwen-7b\n","loaded":true},{"id":"   "}]})",
         {{"qwen-7b", true}}},
        {"the Boolean wins over the state",
         R"({"data":[{"id":"a","loaded":false,"state":"loaded"},{"id":"b","state":"idle"}]})",
         {{"a", false}, {"b", false}}},
        {"a trimmed, case-folded state without a Boolean",
         R"({"data":[{"id":"a","state":" Running "},{"id":"b","state":"ACTIVE"},
                     {"id":"c","state":"loaded"},{"id":"d","state":"not-loaded"},{"id":"e"}]})",
         {{"a", true}, {"b", true}, {"c", true}, {"d", false}, {"e", false}}},
        {"the first Boolean present decides",
         R"({"data":[{"id":"a","is_loaded":true,"isLoaded":false},{"id":"b","isLoaded":true},
                     {"id":"c","loaded":null,"is_loaded":false,"state":"running"}]})",
         {{"a", true}, {"b", true}, {"c", false}}},
        {"a duplicate loaded entry wins, in either order",
         R"({"data":[{"id":"m","loaded":true},{"id":"m","loaded":false},
                     {"id":"n","state":"idle"},{"id":" n ","state":"running"}]})",
         {{"m", true}, {"n", true}}},
        {"case-insensitive order",
         R"({"data":[{"id":"beta","loaded":true},{"id":"Alpha"},{"id":"gamma"}]})",
         {{"Alpha", false}, {"beta", true}, {"gamma", false}}},
        {"other keys are ignored",
         R"({"data":[{"id":"a","loaded":true,"owned_by":7,"meta":{"x":[1]}}],"extra":1})",
         {{"a", true}}},
        {"an empty listing", R"({"data":[]})", {}},
    };
    for (const auto& c : cases) {
        LoopbackHTTPServer server;
        // Just the first path gets a route. Cases with entries but no loaded one also make the
        // service ask the second path, and must still return what the first listing said, the same
        // as parsing the body directly.
        server.route("/v1/models", {200, c.body});
        const LocalModelCatalogService service(server.url("/v1/models"), kTimeout);
        EXPECT_EQ(service.fetchCatalog(), c.entries) << c.name;
        EXPECT_EQ(LocalModelCatalogService::parseModelCatalog(c.body), c.entries) << c.name;
    }
}

TEST(LocalModelCatalogService, IdsAndLoadedIdsComeFromTheSameParse) {
    // The two spellings of zeta become one id after trimming, and the loaded one wins, so zeta
    // appears once in both results.
    const std::string body =
        R"({"data":[{"id":"zeta","state":"loaded"},{"id":"Eta"},{"id":" zeta "}]})";
    EXPECT_EQ(LocalModelCatalogService::parseModelIDs(body),
              (std::vector<std::string>{"Eta", "zeta"}));
    EXPECT_EQ(LocalModelCatalogService::parseLoadedModelIDs(body), std::set<std::string>{"zeta"});

    LoopbackHTTPServer server;
    server.route("/v1/models", {200, body});
    EXPECT_EQ(LocalModelCatalogService(server.url("/v1/models"), kTimeout).fetchModels(),
              (std::vector<std::string>{"Eta", "zeta"}));
}

TEST(LocalModelCatalogService, BodiesOfTheWrongShapeAreInvalid) {
    // An unknown key may hold anything, but a known key of the wrong type rejects the whole
    // listing, even "object", which adds nothing to the entries. A missing id is an error too,
    // unlike a blank one, which merely drops its entry.
    const std::string bodies[] = {
        "not json",
        "[]",
        R"({"object":"list"})",
        R"({"data":{"id":"a"}})",
        R"({"data":[{"name":"a"}]})",
        R"({"data":[{"id":7}]})",
        R"({"data":[{"id":"a","loaded":"yes"}]})",
        R"({"data":[{"id":"a","state":1}]})",
        R"({"object":3,"data":[]})",
        R"({"data":["a"]})",
    };
    for (const std::string& body : bodies) {
        LoopbackHTTPServer server;
        server.route("/v1/models", {200, body});
        const std::string text =
            failureText(LocalModelCatalogService(server.url("/v1/models"), kTimeout));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The detail after the prefix differs from body to body.
        EXPECT_EQ(text.rfind("Local model catalog response is invalid: ", 0), 0u)
            << body << " gave " << text;
        EXPECT_THROW(LocalModelCatalogService::parseModelCatalog(body), LocalModelCatalogError)
            << body;
    }
}

TEST(LocalModelCatalogService, StatusOutsideTwoHundredsFails) {
    for (const int status : {404, 500, 301, 204}) {
        LoopbackHTTPServer server;
        server.route("/v1/models", {status, R"({"data":[]})"});
        const LocalModelCatalogService service(server.url("/v1/models"), kTimeout);
        // 204 lies within the two hundreds, so the status check lets it through and the failure
        // comes from parsing an empty body. Its message is therefore not the HTTP status one.
        if (status == 204) {
            EXPECT_THROW(service.fetchCatalog(), LocalModelCatalogError) << "no body to parse";
            continue;
        }
        EXPECT_EQ(failureText(service),
                  "Local model catalog returned HTTP " + std::to_string(status));
    }
}

// Only http and https reach the network; nothing else is even attempted.
TEST(LocalModelCatalogService, EndpointWithoutAnHTTPSchemeFailsBeforeAnyRequest) {
    LoopbackHTTPServer server;
    server.route("/v1/models", {200, R"({"data":[{"id":"a","loaded":true}]})"});
    const std::string hostAndPath = server.url("/v1/models").substr(std::string("http://").size());
    const std::string endpoints[] = {
        hostAndPath,
        "/v1/models",
        "",
        "file:///etc/passwd",
        "file:" + hostAndPath,
        "ftp://" + hostAndPath,
        "gopher://" + hostAndPath,
        "dict://" + hostAndPath,
    };
    for (const std::string& endpoint : endpoints) {
        EXPECT_EQ(failureText(LocalModelCatalogService(endpoint, kTimeout)),
                  "Invalid local model catalog endpoint")
            << endpoint;
    }
    // Must stay ahead of the next check, which does send a request.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(LocalModelCatalogService("HTTP://" + hostAndPath, kTimeout).fetchModels(),
              std::vector<std::string>{"a"})
        << "the scheme's letter case does not matter";
}

TEST(LocalModelCatalogService, SecondListingSuppliesTheLoadedFlags) {
    LoopbackHTTPServer server;
    server.route("/v1/models",
                 {200, R"({"data":[{"id":"alpha"},{"id":"beta","state":"idle"},{"id":"gamma"}]})"});
    server.route("/api/v0/models",
                 {200, R"({"data":[{"id":"beta","state":"loaded"},{"id":"delta","loaded":true},
                                   {"id":"gamma","loaded":false}]})"});
    // The second address keeps the server but replaces the path and drops the query. The fragment
    // is not sent in either request.
    const LocalModelCatalogService service(server.url("/v1/models?limit=5#top"), kTimeout);
    // Beta is idle in the first listing and loaded in the second, so it changes to true. Alpha is
    // missing from the second listing and stays false.
    EXPECT_EQ(service.fetchCatalog(), (Entries{{"alpha", false}, {"beta", true}, {"gamma", false}}))
        << "a model only the second listing names is not added";
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"GET /v1/models?limit=5", "GET /api/v0/models"}));
}

TEST(LocalModelCatalogService, SecondListingIsNotAskedWhenTheFirstSettlesIt) {
    // An empty listing has nothing to flag, and one loaded entry is enough to settle the rest. In
    // the second body, a stays unasked although the other path would call it loaded.
    const std::string bodies[] = {R"({"data":[]})",
                                  R"({"data":[{"id":"a"},{"id":"b","loaded":true}]})"};
    for (const std::string& body : bodies) {
        LoopbackHTTPServer server;
        server.route("/v1/models", {200, body});
        server.route("/api/v0/models", {200, R"({"data":[{"id":"a","loaded":true}]})"});
        LocalModelCatalogService(server.url("/v1/models"), kTimeout).fetchCatalog();
        EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /v1/models"}) << body;
    }
}

TEST(LocalModelCatalogService, FailuresOfTheSecondListingAreSwallowed) {
    // The server error carries a body that would mark a as loaded, so the case fails if the status
    // of the second response is ignored. The third response field makes the server hold back its
    // answer.
    const struct {
        const char* name;
        LoopbackHTTPServer::Response fallback;
    } cases[] = {
        {"missing", {404, "{}"}},
        {"server error", {500, R"({"data":[{"id":"a","loaded":true}]})"}},
        {"not a listing", {200, "<html>"}},
        {"nothing loaded there", {200, R"({"data":[{"id":"a","loaded":false}]})"}},
        {"never answers", {200, "", true}},
    };
    for (const auto& c : cases) {
        LoopbackHTTPServer server;
        server.route("/v1/models", {200, R"({"data":[{"id":"b"},{"id":"a"}]})"});
        server.route("/api/v0/models", c.fallback);
        // A listing that never answers is given up at the time-out, which the first listing
        // must beat: short enough to wait out, long enough for a crowded computer's answer.
        const LocalModelCatalogService service(server.url("/v1/models"),
                                               c.fallback.hang ? kHangingTimeout : kTimeout);
        EXPECT_EQ(service.fetchCatalog(), (Entries{{"a", false}, {"b", false}})) << c.name;
        // Two requests prove that the second listing was asked for and its failure swallowed, not
        // that the step was skipped.
        EXPECT_EQ(server.requests().size(), 2u) << c.name;
    }
}

// How soon it gives up is measured in bench/LocalModelCatalogTimeOut.cpp.
TEST(LocalModelCatalogService, ServerThatNeverAnswersFailsAtTheTimeOut) {
    LoopbackHTTPServer server;
    server.route("/v1/models", {200, "", true});
    // The short time-out keeps the test quick. Only the kind of failure is checked here, not the
    // time it took.
    const std::string text = failureText(LocalModelCatalogService(server.url("/v1/models"), 0.3));
    EXPECT_EQ(text.rfind("Failed to fetch local models: ", 0), 0u) << text;
}

TEST(LocalModelCatalogService, UnreachableServerAndBadTimeOutFailAsRequests) {
    // The address is taken while the server exists and used after the inner scope has destroyed
    // it, so the connection is expected to fail.
    std::string closedPort;
    {
        LoopbackHTTPServer gone;
        closedPort = gone.url("/v1/models");
    }
    EXPECT_EQ(failureText(LocalModelCatalogService(closedPort, kTimeout))
                  .rfind("Failed to fetch local models: ", 0),
              0u);
    LoopbackHTTPServer server;
    server.route("/v1/models", {200, R"({"data":[]})"});
    // NaN compares false with every number, so a check written as "timeout <= 0" would let it
    // pass. The time-out has to be shown to be positive.
    for (const double timeout : {0.0, -1.0, std::nan("")}) {
        EXPECT_EQ(
            failureText(LocalModelCatalogService(server.url("/v1/models"), timeout)),
            "Failed to fetch local models: the time-out must be a positive number of seconds");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(LocalModelCatalogService, OversizedListingIsRefused) {
    LoopbackHTTPServer server;
    // One byte over the limit. Blanks alone are no JSON either, so the exact message shows that
    // the size is judged before the content.
    server.route("/v1/models",
                 {200, std::string(LocalModelCatalogService::kMaxBodyBytes + 1, ' ')});
    EXPECT_EQ(failureText(LocalModelCatalogService(server.url("/v1/models"), kTimeout)),
              "Local model catalog response is invalid: the listing is larger than 16 MiB");
}

// A hostile server's deeply nested body is refused before it is built: parsed
// whole, 15 MiB of "[" took over a gigabyte.
TEST(LocalModelCatalogService, NestingDeeperThanSixtyFourLevelsIsRefused) {
    // The outer object is level one, so depth - 1 arrays follow: nested(2) is {"data": []}, a
    // valid empty listing. The depth must be at least 1, since the subtraction is unsigned and
    // would wrap at 0.
    const auto nested = [](std::size_t depth) {
        return "{\"data\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    const auto reason = [](const std::string& body) {
        try {
            LocalModelCatalogService::parseModelCatalog(body);
        } catch (const LocalModelCatalogError& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    const std::string tooDeep =
        "Local model catalog response is invalid: the listing is nested too deeply";
    EXPECT_EQ(reason(nested(2)), "accepted");
    // With 64 levels the body still fails, because an array is no model entry, but it has to fail
    // for its shape and not for its depth.
    EXPECT_NE(reason(nested(64)), tooDeep) << "64 levels are still read";
    EXPECT_EQ(reason(nested(65)), tooDeep);

    LoopbackHTTPServer server;
    // One byte under the size limit, so the size check cannot answer first. The brackets are never
    // closed, so the depth must be noticed before the parser reaches the end and reports broken
    // JSON.
    server.route("/v1/models",
                 {200, std::string(LocalModelCatalogService::kMaxBodyBytes - 1, '[')});
    EXPECT_EQ(failureText(LocalModelCatalogService(server.url("/v1/models"), kTimeout)), tooDeep);
}

}  // namespace
}  // namespace ordax
