#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Named system values ("hw.model", "hw.nperflevels", "hw.perflevel0.name", ...).
// Every reader behaves as sysctlbyname does for reads:
//  - buffer == nullptr: writes the value's size in bytes to *size and succeeds;
//  - otherwise: when *size is at least the value's size, copies the value to the
//    start of buffer, sets *size to the value's size and succeeds; when it is
//    smaller, fails and copies nothing;
//  - an unknown name fails.
// read() returns 0 on success and -1 on failure.
namespace ordax::platform {

class SysctlReader {
  public:
    virtual ~SysctlReader() = default;
    virtual int read(const char* name, void* buffer, std::size_t* size) const = 0;
};

// The machine's own values. Here they come from the simulated machine; when it
// does not run, every name is unknown.
const SysctlReader& systemSysctl();

// The read rules above applied to one known value's bytes (every reader's last step).
int answerSysctlRead(const std::vector<std::uint8_t>& value, void* buffer, std::size_t* size);

// A byte-level table of values, for tests and for the simulated machine itself.
class SysctlTable final : public SysctlReader {
  public:
    void setBytes(std::string name, std::vector<std::uint8_t> bytes);
    // Text values are stored with their terminating zero byte, as the system does.
    void setString(std::string name, std::string_view text);
    void setInt32(std::string name, std::int32_t value);
    void setInt64(std::string name, std::int64_t value);

    int read(const char* name, void* buffer, std::size_t* size) const override;

  private:
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> values_;
};

}  // namespace ordax::platform
