#pragma once

#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "platform/unix_socket/UnixSocket.hpp"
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
        // Bounds outcome()'s wait for a helper that neither answers nor closes.
        timeval timeout{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawHelperClient() { ::close(fd_); }
    RawHelperClient(const RawHelperClient&) = delete;
    RawHelperClient& operator=(const RawHelperClient&) = delete;

    bool connected() const { return connected_; }
    int descriptor() const { return fd_; }

    // One request and its reply; nothing when the helper dropped the connection.
    std::optional<std::vector<platform::xpc::Value>> call(
        std::string_view selector, std::vector<platform::xpc::Value> arguments = {}) {
        const std::optional<std::uint64_t> id = send(selector, std::move(arguments));
        if (!id) {
            return std::nullopt;
        }
        return replyTo(*id, selector);
    }

    // The reply to a request sent earlier, passing over the replies to others; nothing when the
    // helper dropped the connection.
    std::optional<std::vector<platform::xpc::Value>> replyTo(std::uint64_t id,
                                                             std::string_view selector) {
        for (;;) {
            auto body = receiveFrame();
            if (!body) {
                return std::nullopt;
            }
            platform::xpc::Frame reply = platform::xpc::decodeFrame(*body);
            if (reply.kind == platform::xpc::Frame::Kind::reply && reply.id == id) {
                return platform::xpc::decodeArguments(reply.arguments,
                                                      interface_->method(selector)->reply);
            }
        }
    }

    // One request, its reply left unread; its id, or nothing when it could not be sent.
    std::optional<std::uint64_t> send(std::string_view selector,
                                      std::vector<platform::xpc::Value> arguments = {}) {
        const platform::xpc::Method* method = interface_->method(selector);
        platform::xpc::Frame frame;
        frame.kind = platform::xpc::Frame::Kind::request;
        frame.id = nextID_++;
        frame.selector = std::string(selector);
        frame.arguments = platform::xpc::encodeArguments(arguments, method->arguments);
        if (!sendBytes(framed(platform::xpc::encodeFrame(frame)))) {
            return std::nullopt;
        }
        return frame.id;
    }

    bool sendBytes(const std::vector<std::uint8_t>& bytes) {
        return platform::sendAll(fd_, bytes, std::chrono::seconds(120));
    }
    void closeWriting() { ::shutdown(fd_, SHUT_WR); }
    // As a client that gives up on the connection does.
    void hangUp() { ::shutdown(fd_, SHUT_RDWR); }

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
    // Through interrupted calls: a signal must not pass for a lost helper.
    std::optional<std::vector<std::uint8_t>> receiveFrame() {
        return platform::receiveFrame(fd_, platform::xpc::kMaxFrameBytes,
                                      {std::chrono::seconds(30), std::chrono::seconds(30)});
    }

    int fd_ = -1;
    bool connected_ = false;
    std::uint64_t nextID_ = 1;
    std::shared_ptr<platform::xpc::Interface> interface_ = FanControlXPCInterfaceFactory::make();
};

}  // namespace ordax::test
