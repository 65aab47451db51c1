#include "platform/hwsim/Hwsim.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace ordax::platform {

namespace {

// A machine that stops answering must not hang the caller's sampling or fan
// requests for ever; a live one answers in well under a millisecond.
constexpr int kReplyTimeoutSeconds = 5;

bool isSocket(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool directoryUsable(const char* directory, const char* parent) {
    if (::access(directory, W_OK | X_OK) == 0) {
        return true;
    }
    struct stat info {};
    return ::stat(directory, &info) != 0 && errno == ENOENT && ::access(parent, W_OK | X_OK) == 0;
}

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t written = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool readAll(int fd, std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t got = ::recv(fd, bytes, count, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::string hwsimSocketPath() {
    if (const char* chosen = std::getenv("ORDAX_HWSIM_SOCKET"); chosen != nullptr && *chosen) {
        return chosen;
    }
    const std::string systemPath = "/run/ordax/hwsim.sock";
    if (directoryUsable("/run/ordax", "/run") || isSocket(systemPath)) {
        return systemPath;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        return std::string(runtime) + "/ordax-hwsim.sock";
    }
    return "/tmp/ordax-hwsim-" + std::to_string(::getuid()) + ".sock";
}

bool writeHwsimFrame(int fd, const std::vector<std::uint8_t>& payload) {
    if (payload.size() > kMaxFrameBytes) {
        return false;
    }
    // One send per frame: a separate header would wake the other end twice per message.
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> frame;
    frame.reserve(4 + payload.size());
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    return writeAll(fd, frame.data(), frame.size());
}

std::optional<std::vector<std::uint8_t>> readHwsimFrame(int fd) {
    std::uint8_t header[4];
    if (!readAll(fd, header, sizeof header)) {
        return std::nullopt;
    }
    std::uint32_t length = std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) |
                           (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
    // The length comes from the other end: bound it before it sizes a buffer.
    if (length > kMaxFrameBytes) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> payload(length);
    if (!readAll(fd, payload.data(), payload.size())) {
        return std::nullopt;
    }
    return payload;
}

std::unique_ptr<HwsimConnection> HwsimConnection::open(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    timeval timeout{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return std::unique_ptr<HwsimConnection>(new HwsimConnection(fd));
}

HwsimConnection::~HwsimConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<HwsimMessage> HwsimConnection::call(const HwsimMessage& request) {
    if (fd_ < 0) {
        return std::nullopt;
    }
    auto failed = [this]() -> std::optional<HwsimMessage> {
        ::close(fd_);
        fd_ = -1;
        return std::nullopt;
    };
    if (!writeHwsimFrame(fd_, HwsimMessage::to_cbor(request))) {
        return failed();
    }
    auto frame = readHwsimFrame(fd_);
    if (!frame) {
        return failed();
    }
    auto reply = HwsimMessage::from_cbor(*frame, true, false);
    if (reply.is_discarded() || !reply.is_object()) {
        return failed();
    }
    return reply;
}

std::optional<HwsimMessage> hwsimRequest(const HwsimMessage& request) {
    auto connection = HwsimConnection::open();
    if (!connection) {
        return std::nullopt;
    }
    return connection->call(request);
}

std::optional<std::int32_t> hwsimStatus(const HwsimMessage& reply) {
    auto found = reply.find("status");
    if (found == reply.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(found->get<std::int64_t>());
}

}  // namespace ordax::platform
