/*
 * Fetches the list of models that a local HTTP server offers and works out which of them are
 * loaded. The body is size-limited while it arrives, depth-limited while it is parsed, checked for
 * shape, and then merged into one sorted entry per id. If the listing has models but marks none as
 * loaded, a second listing on the same host is asked and may only add loaded flags. Failures of
 * the first request or its body reach the caller as LocalModelCatalogError, while failures of the
 * second are swallowed. The parse functions need no network and can be used on a body alone.
 */
#include "profiling/LocalModelCatalogService.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "shared/Json.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax {

LocalModelCatalogError LocalModelCatalogError::requestFailed(const std::string& message) {
    return {Kind::requestFailed, "Failed to fetch local models: " + message};
}

LocalModelCatalogError LocalModelCatalogError::unexpectedStatusCode(long status) {
    return {Kind::unexpectedStatusCode,
            "Local model catalog returned HTTP " + std::to_string(status)};
}

LocalModelCatalogError LocalModelCatalogError::invalidResponse(const std::string& message) {
    return {Kind::invalidResponse, "Local model catalog response is invalid: " + message};
}

LocalModelCatalogError LocalModelCatalogError::invalidEndpoint() {
    return {Kind::invalidEndpoint, "Invalid local model catalog endpoint"};
}

namespace {

// Asked only when the configured endpoint lists models without marking any as loaded.
constexpr const char* kFallbackPath = "/api/v0/models";
// Applied to the first request and to redirects alike.
constexpr const char* kAllowedProtocols = "http,https";

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// libcurl allocates the text, so it is copied and then released with curl_free. A part the URL
// does not have, such as an unstated port, also answers nothing.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    std::string value(text);
    curl_free(text);
    return value;
}

// The endpoint parsed, or nothing when it has no scheme or one other than http
// and https: a file or other URL never reaches a request.
UrlHandle parsedEndpoint(const std::string& endpoint) {
    UrlHandle url(curl_url());
    // With no flags set, libcurl does not guess a missing scheme but refuses the URL.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    const auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
    if (!scheme || (asciiLowercased(*scheme) != "http" && asciiLowercased(*scheme) != "https")) {
        return nullptr;
    }
    return url;
}

// The endpoint's scheme, host and port with the fallback listing's path.
std::optional<std::string> fallbackURL(CURLU* endpoint) {
    const auto scheme = urlPart(endpoint, CURLUPART_SCHEME);
    const auto host = urlPart(endpoint, CURLUPART_HOST);
    if (!scheme || !host) {
        return std::nullopt;
    }
    UrlHandle fallback(curl_url());
    if (!fallback || curl_url_set(fallback.get(), CURLUPART_SCHEME, scheme->c_str(), 0) ||
        curl_url_set(fallback.get(), CURLUPART_HOST, host->c_str(), 0) ||
        curl_url_set(fallback.get(), CURLUPART_PATH, kFallbackPath, 0)) {
        return std::nullopt;
    }
    // The port is optional: without one in the endpoint the scheme's default applies, and only a
    // port that cannot be set is a failure.
    if (const auto port = urlPart(endpoint, CURLUPART_PORT);
        port && curl_url_set(fallback.get(), CURLUPART_PORT, port->c_str(), 0)) {
        return std::nullopt;
    }
    return urlPart(fallback.get(), CURLUPART_URL);
}

// Global set-up must happen before the first handle is made. call_once makes simultaneous first
// fetches wait until it has finished.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the write callback fills during a transfer. The flag is needed because libcurl reports a
// refused chunk only as a general write error.
struct Body {
    std::string bytes;
    bool tooLarge = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& body = *static_cast<Body*>(context);
    const std::size_t length = size * count;
    // The stored size never exceeds the limit, so this subtraction cannot wrap, while adding the
    // two lengths first could. The chunk that would cross the limit is refused whole.
    if (length > LocalModelCatalogService::kMaxBodyBytes - body.bytes.size()) {
        body.tooLarge = true;
        return 0;  // ends the transfer
    }
    body.bytes.append(data, length);
    return length;
}

// An optional key: absent or null reads as absent; any other type breaks the shape.
template <typename Check>
bool optionalOfType(const Json& object, const char* key, Check isType) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() || isType(*it);
}

// A listing is two levels deep; a body nested far deeper is hostile, and the
// document it would build costs many times its size.
constexpr int kMostNestingDepth = 64;

// Reads a body no deeper than kMostNestingDepth: the parser asks before it
// opens each object or array, so a deep body is refused before it is built.
Json parseBounded(std::string_view body) {
    const Json::parser_callback_t refuseDeep = [](int depth, Json::parse_event_t event, Json&) {
        // The outermost value opens at depth 0, so 64 levels pass and the 65th is refused. It
        // throws because returning false would merely discard that value and carry on parsing.
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= kMostNestingDepth) {
            throw LocalModelCatalogError::invalidResponse("the listing is nested too deeply");
        }
        return true;
    };
    return Json::parse(body, refuseDeep);
}

Json decodeListing(std::string_view body) {
    Json json;
    try {
        json = parseBounded(body);
    } catch (const Json::exception& error) {
        throw LocalModelCatalogError::invalidResponse(error.what());
    }
    if (!json.is_object()) {
        throw LocalModelCatalogError::invalidResponse("the listing is not a JSON object");
    }
    const auto isString = [](const Json& value) { return value.is_string(); };
    const auto isBoolean = [](const Json& value) { return value.is_boolean(); };
    if (!optionalOfType(json, "object", isString)) {
        throw LocalModelCatalogError::invalidResponse("\"object\" is not a string");
    }
    const auto data = json.find("data");
    if (data == json.end() || !data->is_array()) {
        throw LocalModelCatalogError::invalidResponse("\"data\" is missing or not an array");
    }
    // One malformed model rejects the whole listing. An id that is blank but is text passes here
    // and is skipped later, in parseModelCatalog.
    for (const Json& element : *data) {
        // The order matters: indexing a const object with a key it lacks is undefined, so the
        // presence of the key is tested first.
        if (!element.is_object() || !element.contains("id") || !element["id"].is_string()) {
            throw LocalModelCatalogError::invalidResponse("a model has no text \"id\"");
        }
        if (!optionalOfType(element, "state", isString) ||
            !optionalOfType(element, "loaded", isBoolean) ||
            !optionalOfType(element, "is_loaded", isBoolean) ||
            !optionalOfType(element, "isLoaded", isBoolean)) {
            throw LocalModelCatalogError::invalidResponse("a model's state has the wrong type");
        }
    }
    return *data;
}

// The first of the three Booleans present; otherwise whether the state names a running model.
bool elementLoaded(const Json& element) {
    // The first Boolean found decides even when it is false: with "loaded" false and "state"
    // "running" the model counts as not loaded. A null is passed over and the next key is tried.
    for (const char* key : {"loaded", "is_loaded", "isLoaded"}) {
        if (const auto it = element.find(key); it != element.end() && it->is_boolean()) {
            return it->get<bool>();
        }
    }
    const auto state = element.find("state");
    if (state == element.end() || !state->is_string()) {
        return false;
    }
    // Trimming and lowercasing let a state such as " Running" match the plain words below.
    const std::string normalised =
        asciiLowercased(trimmingWhitespaceAndNewlines(state->get<std::string>()));
    return normalised == "loaded" || normalised == "running" || normalised == "active";
}

// Puts "beta" before "Zeta", where a plain byte comparison would put capitals first. The
// characters are taken as unsigned because tolower is undefined for negative values other than
// EOF.
bool caseInsensitiveLess(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

// The entries' ids, in their order.
std::vector<std::string> idsOf(std::vector<LocalModelCatalogEntry> catalog) {
    std::vector<std::string> ids;
    ids.reserve(catalog.size());
    for (auto& entry : catalog) {
        ids.push_back(std::move(entry.id));
    }
    return ids;
}

}  // namespace

std::vector<LocalModelCatalogEntry> LocalModelCatalogService::parseModelCatalog(
    std::string_view body) {
    std::vector<LocalModelCatalogEntry> entries;
    // Maps each id to its index in entries; this holds only until the sort below.
    std::unordered_map<std::string, std::size_t> positions;
    for (const Json& element : decodeListing(body)) {
        std::string id = trimmingWhitespaceAndNewlines(element["id"].get<std::string>());
        if (id.empty()) {
            continue;
        }
        const bool loaded = elementLoaded(element);
        // entries.size() is the index the new entry is about to take. The map keeps its own copy
        // of the id, which leaves the original free to be moved into the entry.
        const auto [known, inserted] = positions.try_emplace(id, entries.size());
        if (inserted) {
            entries.push_back({std::move(id), loaded});
        } else {
            // A repeated id stays one entry and is loaded if any of its records says so: false
            // followed by true gives true.
            entries[known->second].isLoaded = entries[known->second].isLoaded || loaded;
        }
    }
    // Ids that differ only in case are separate entries but compare equal here; the stable sort
    // keeps them in the order of the listing.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return caseInsensitiveLess(a.id, b.id); });
    return entries;
}

std::set<std::string> LocalModelCatalogService::parseLoadedModelIDs(std::string_view body) {
    std::set<std::string> ids;
    for (const auto& entry : parseModelCatalog(body)) {
        if (entry.isLoaded) {
            ids.insert(entry.id);
        }
    }
    return ids;
}

std::vector<std::string> LocalModelCatalogService::parseModelIDs(std::string_view body) {
    return idsOf(parseModelCatalog(body));
}

std::vector<LocalModelCatalogEntry> LocalModelCatalogService::fetchCatalog() const {
    // Checked before any request is made, and kept because the fallback address is built from its
    // parts.
    const UrlHandle url = parsedEndpoint(endpoint);
    if (!url) {
        throw LocalModelCatalogError::invalidEndpoint();
    }
    std::vector<LocalModelCatalogEntry> catalog = parseModelCatalog(fetchData(endpoint));
    const bool anyLoaded = std::any_of(catalog.begin(), catalog.end(),
                                       [](const auto& entry) { return entry.isLoaded; });
    // An empty listing has nothing to flag, and one loaded model shows that the endpoint does
    // report state, so neither case needs a second request.
    if (catalog.empty() || anyLoaded) {
        return catalog;
    }
    const auto fallback = fallbackURL(url.get());
    if (!fallback) {
        return catalog;
    }
    std::set<std::string> loaded;
    try {
        loaded = parseLoadedModelIDs(fetchData(*fallback));
    } catch (const std::exception&) {
        // The second listing can only add loaded flags; its failure costs nothing.
        return catalog;
    }
    // Only models of the first listing are updated; ids found solely in the fallback are ignored.
    // The match is exact, including case.
    for (auto& entry : catalog) {
        entry.isLoaded = entry.isLoaded || loaded.count(entry.id) > 0;
    }
    return catalog;
}

std::vector<std::string> LocalModelCatalogService::fetchModels() const {
    return idsOf(fetchCatalog());
}

std::string LocalModelCatalogService::fetchData(const std::string& url) const {
    // NaN and infinity are refused here, as neither can be turned into a sensible number of
    // milliseconds.
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0) {
        throw LocalModelCatalogError::requestFailed(
            "the time-out must be a positive number of seconds");
    }
    initialiseCurlOnce();
    const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        throw LocalModelCatalogError::requestFailed("the HTTP client could not be created");
    }
    CURL* handle = easy.get();
    Body body;
    char errorText[CURL_ERROR_SIZE] = {};
    // The lower bound matters because libcurl reads 0 as no time-out: 0.0001 s is 0.1 ms and is
    // raised to 1. The upper bound fits a 32-bit long. An ordinary 2.5 s gives 2500.
    const auto timeoutMs = static_cast<long>(std::clamp(timeoutSeconds * 1000, 1.0, 2.0e9));
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Keeps libcurl from using signals for time-outs, which would affect the whole process when
    // other threads are running.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The server is a local one: a proxy from the environment must not carry loopback traffic.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // libcurl keeps bare pointers to the body and the error buffer, so both must stay in scope
    // until the transfer has ended.
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode result = curl_easy_perform(handle);
    // Tested before the result code: refusing a chunk also makes the transfer fail, and the size
    // limit would otherwise be reported as a failed request.
    if (body.tooLarge) {
        throw LocalModelCatalogError::invalidResponse("the listing is larger than 16 MiB");
    }
    if (result != CURLE_OK) {
        // The buffer holds the more specific message but may be left empty, in which case the
        // general text for the code is used.
        throw LocalModelCatalogError::requestFailed(errorText[0] != '\0'
                                                        ? std::string(errorText)
                                                        : std::string(curl_easy_strerror(result)));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
        throw LocalModelCatalogError::invalidResponse("missing HTTP response");
    }
    // libcurl counts an HTTP error such as 404 as a completed transfer, so the status has to be
    // checked separately, before an error page is parsed as a listing.
    if (status < 200 || status > 299) {
        throw LocalModelCatalogError::unexpectedStatusCode(status);
    }
    // A member of a local object is not moved on return by itself; without the explicit move the
    // whole body would be copied.
    return std::move(body.bytes);
}

}  // namespace ordax
