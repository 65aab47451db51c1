/*
 * Creates runtime events and maps them to and from JSON. Decoding fills in an absent id, timestamp
 * or type, while one that is present but malformed still throws.
 */
#include "shared/RuntimeEvent.hpp"

#include "shared/Clock.hpp"

namespace ordax {

RuntimeEvent makeRuntimeEvent(const Clock& clock, std::string message, EventLevel level,
                              RuntimeEventType type) {
    return RuntimeEvent{Uuid::random(), clock.now(), std::move(message), level, type};
}

void to_json(Json& json, const RuntimeEvent& event) {
    json = JsonWriter()
               .text("id", event.id.text())
               .date("timestamp", event.timestamp)
               .text("message", event.message)
               .enumeration("level", event.level)
               .enumeration("type", event.type)
               .take();
}

void from_json(const Json& json, RuntimeEvent& event) {
    JsonReader reader(json, "RuntimeEvent");
    // Filled apart from event, which stays untouched if a later read throws.
    RuntimeEvent decoded;
    // Null counts as missing; text that is no UUID fails instead of getting a fresh id.
    if (auto idText = reader.optionalText("id")) {
        auto id = Uuid::fromString(*idText);
        if (!id) {
            reader.fail("id", "expected a UUID");
        }
        decoded.id = *id;
    } else {
        decoded.id = Uuid::random();
    }
    decoded.timestamp = reader.has("timestamp") ? reader.date("timestamp") : dateNow();
    decoded.message = reader.text("message");
    decoded.level = reader.enumeration<EventLevel>("level");
    // The default covers only an absent or null type; unknown text throws inside the reader.
    decoded.type =
        reader.optionalEnumeration<RuntimeEventType>("type").value_or(RuntimeEventType::generic);
    event = std::move(decoded);
}

}  // namespace ordax
