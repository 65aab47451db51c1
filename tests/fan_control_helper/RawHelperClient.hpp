#pragma once

#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fan_control_client/FanControlXPCProtocol.hpp"
#include "platform/xpc/Connection.hpp"

namespace ordax::test {

// A client without threads, speaking frames straight onto the helper's socket: usable in a forked
// child, and able to send what no well-behaved client would.
class RawHelperClient {
  public:
    explicit RawHelperClient(const std::filesystem::path& socketPath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval timeout{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawHelperClient() { ::close(fd_); }
    RawHelperClient(const RawHelperClient&) = delete;
    RawHelperClient& operator=(const RawHelperClient&) = delete;

    bool connected() const { return connected_; }

    // One request and its reply; nothing when the helper dropped the connection.
    std::optional<std::vector<platform::xpc::Value>> call(
        std::string_view selector, std::vector<platform::xpc::Value> arguments = {}) {
        const platform::xpc::Method* method = interface_->method(selector);
        platform::xpc::Frame frame;
        frame.kind = platform::xpc::Frame::Kind::request;
        frame.id = nextID_++;
        frame.selector = std::string(selector);
        frame.arguments = platform::xpc::encodeArguments(arguments, method->arguments);
        if (!sendBytes(framed(platform::xpc::encodeFrame(frame)))) {
            return std::nullopt;
        }
        for (;;) {
            auto body = receiveFrame();
            if (!body) {
                return std::nullopt;
            }
            platform::xpc::Frame reply = platform::xpc::decodeFrame(*body);
            if (reply.kind == platform::xpc::Frame::Kind::reply && reply.id == frame.id) {
                return platform::xpc::decodeArguments(reply.arguments, method->reply);
            }
        }
    }

    bool sendBytes(const std::vector<std::uint8_t>& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    void closeWriting() { ::shutdown(fd_, SHUT_WR); }

    // What the helper did with the connection: closed it, or sent something back.
    enum class Outcome { closed, answered, silent };
    Outcome outcome() {
        std::uint8_t byte;
        ssize_t got = ::recv(fd_, &byte, 1, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            return Outcome::closed;
        }
        return got > 0 ? Outcome::answered : Outcome::silent;
    }

    static std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& body) {
        return platform::xpc::lengthPrefixed(body);
    }

  private:
    bool receiveAll(std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            ssize_t got = ::recv(fd_, data, size, 0);
            if (got <= 0) {
                return false;
            }
            data += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }
    std::optional<std::vector<std::uint8_t>> receiveFrame() {
        std::uint8_t header[4];
        if (!receiveAll(header, 4)) {
            return std::nullopt;
        }
        std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | header[3];
        if (length > platform::xpc::kMaxFrameBytes) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> body(length);
        if (!receiveAll(body.data(), body.size())) {
            return std::nullopt;
        }
        return body;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::uint64_t nextID_ = 1;
    std::shared_ptr<platform::xpc::Interface> interface_ = FanControlXPCInterfaceFactory::make();
};

}  // namespace ordax::test
