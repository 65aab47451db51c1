#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/Error.hpp"
#include "telemetry_bridge/SMCKeyValueAccess.hpp"

namespace ordax {

// The bridge's failures, with their fixed texts.
class SMCBridgeError : public Error {
  public:
    enum class Kind { invalidKey, kernelFailure, invalidData };

    // "Invalid SMC key: <key>"
    static SMCBridgeError invalidKey(const std::string& key);
    // "SMC <operation> failed with IOReturn <code as signed decimal>"
    static SMCBridgeError kernelFailure(const std::string& operation, std::int32_t code);
    // The same for a write of `key` the link gave up on (kIOReturnNotResponding), whose landing
    // will be told as `write` (0: it will never be told).
    static SMCBridgeError unansweredWrite(const std::string& key, SMCWriteID write);
    // The text itself.
    static SMCBridgeError invalidData(const std::string& text);

    Kind kind() const { return kind_; }
    // Whether this is a write the SMC gave no answer to: it may have been carried out, or may
    // still be, later.
    bool writeUnanswered() const;
    // Whether a failure text, as it travels to another process, is that of such a write.
    static bool describesUnansweredWrite(std::string_view text);
    // The identity of such a write, as the late-write handler will be told it; 0 for any other
    // failure, and for such a write whose landing will never be told.
    SMCWriteID write() const { return write_; }
    // The key, the operation, or the text, by kind.
    const std::string& subject() const { return subject_; }
    std::int32_t code() const { return code_; }

  private:
    SMCBridgeError(Kind kind, std::string subject, std::int32_t code, const std::string& text)
        : Error(text), kind_(kind), subject_(std::move(subject)), code_(code) {}

    Kind kind_;
    std::string subject_;
    std::int32_t code_ = 0;
    SMCWriteID write_ = 0;
};

// The typed front of the native SMC layer. Bridges share the process's one SMC
// connection; destroying any bridge closes it and the next operation of any
// bridge opens it again. They share its news of late writes too: the bridge that
// set a late-write handler last hears of every write of the process that failed
// unanswered and was carried out later, until that bridge is destroyed.
class SMCBridge final : public SMCKeyValueAccess {
  public:
    SMCBridge() = default;
    ~SMCBridge() override;
    SMCBridge(const SMCBridge&) = delete;
    SMCBridge& operator=(const SMCBridge&) = delete;

    void ensureOpen();
    SMCKeyValue readKey(const std::string& key) override;
    void writeKey(const std::string& key, const std::string& dataType,
                  const std::vector<std::uint8_t>& bytes) override;
    std::int64_t keyCount() override;
    std::string key(std::int64_t index) override;
    // Told only of writes the SMC carried out late; a late read, or a late refusal, is no news.
    void setLateWriteHandler(LateWriteHandler handler) override;

    // The value codec for "flt", "fpe2", "sp78" (read only), "ui8", "ui16" and
    // "ui32"; the type text is trimmed of blanks and line breaks first.
    static std::optional<double> decodeDouble(const SMCKeyValue& value);
    static std::optional<std::vector<std::uint8_t>> encodeDouble(double value,
                                                                 const std::string& dataType);

    // Type codes: text to number (first four characters, blank-padded, first
    // byte most significant) and number to text (one character per byte).
    static std::uint32_t typeCode(const std::string& dataType);
    static std::string typeText(std::uint32_t code);

  private:
    // Shared with the native layer's handler, which may be called after the bridge is gone.
    struct LateWrites {
        std::mutex lock;
        LateWriteHandler handler;
    };

    std::mutex lock_;
    const std::shared_ptr<LateWrites> lateWrites_ = std::make_shared<LateWrites>();
};

}  // namespace ordax
