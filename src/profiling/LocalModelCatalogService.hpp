#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/Error.hpp"

namespace ordax {

struct LocalModelCatalogEntry {
    std::string id;  // trimmed
    bool isLoaded = false;

    bool operator==(const LocalModelCatalogEntry&) const = default;
};

class LocalModelCatalogError : public Error {
  public:
    enum class Kind { requestFailed, unexpectedStatusCode, invalidResponse, invalidEndpoint };

    static LocalModelCatalogError requestFailed(const std::string& message);
    static LocalModelCatalogError unexpectedStatusCode(long status);
    static LocalModelCatalogError invalidResponse(const std::string& message);
    static LocalModelCatalogError invalidEndpoint();

    Kind kind() const { return kind_; }

  private:
    LocalModelCatalogError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}

    Kind kind_;
};

// Asks a local model server which models it offers and which are loaded. The
// listing's entries are normalised to a trimmed id and a loaded flag; when it
// marks none as loaded, the same server's "/api/v0/models" listing may supply
// the flags. Only http and https endpoints are used. Each call blocks for at
// most two requests in sequence, each bounded by the time-out, so callers run
// it off any thread that must stay responsive; calls may run concurrently.
class LocalModelCatalogService {
  public:
    LocalModelCatalogService(std::string endpoint, double timeoutSeconds)
        : endpoint(std::move(endpoint)), timeoutSeconds(timeoutSeconds) {}

    std::string endpoint;
    double timeoutSeconds;

    // Sorted by id, case-insensitively and stably. Fails with LocalModelCatalogError.
    std::vector<LocalModelCatalogEntry> fetchCatalog() const;
    // The ids of fetchCatalog(), in its order.
    std::vector<std::string> fetchModels() const;

    // A listing body: {"data": [{"id": …, "state"|"loaded"|"is_loaded"|"isLoaded": …}, …]}.
    // A model listed several times is loaded when any of its entries says so.
    // Fails with invalidResponse when the body does not have that shape.
    static std::vector<LocalModelCatalogEntry> parseModelCatalog(std::string_view body);
    static std::set<std::string> parseLoadedModelIDs(std::string_view body);
    static std::vector<std::string> parseModelIDs(std::string_view body);

    // The largest listing body accepted.
    static constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

  private:
    std::string fetchData(const std::string& url) const;
};

}  // namespace ordax
