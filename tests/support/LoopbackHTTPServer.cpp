/*
 * Serves scripted HTTP replies from one background thread. serve() waits on the listening socket
 * and a stop pipe together and hands each accepted connection to answer(), which reads the
 * request, records it, looks up its path and replies before the next connection is taken. The
 * test's thread and the server's share routes_ and requests_ under mutex_, so routes may be added
 * while the server runs.
 */
#include "support/LoopbackHTTPServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ordax::test {

LoopbackHTTPServer::LoopbackHTTPServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes bind() pick a free one; getsockname() then reads back which
    // it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("the loopback HTTP server could not listen");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, when the sockets and port_ are set. A client may connect even before
    // its first poll, since the kernel queues connections from listen() on.
    thread_ = std::thread([this] { serve(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    // The byte wakes the poll in serve(). The join has to come before the closes, so that the
    // thread never uses a closed descriptor, and it makes reading hanging_ without the lock sound.
    const char stop = 's';
    [[maybe_unused]] const auto written = ::write(stopPipe_[1], &stop, 1);
    thread_.join();
    for (const int connection : hanging_) {
        ::close(connection);
    }
    ::close(listener_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

void LoopbackHTTPServer::route(const std::string& path, Response response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
}

std::string LoopbackHTTPServer::url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::vector<std::string> LoopbackHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHTTPServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        // The stop is looked at before the listener, so connections still queued at that moment
        // are not answered.
        if (fds[1].revents != 0) {
            return;
        }
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            answer(connection);
        }
    }
}

void LoopbackHTTPServer::answer(int connection) {
    std::string request;
    char buffer[4096];
    // The blank line ends the headers, and a body after it is not waited for. The 5 seconds limit
    // each wait for more bytes, not the whole request.
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd fd{connection, POLLIN, 0};
        if (::poll(&fd, 1, 5000) <= 0) {
            break;
        }
        const ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        request.append(buffer, static_cast<std::size_t>(count));
    }
    // For "GET /items?page=2 HTTP/1.1" the spaces are at 3 and 17, so the target is the 13
    // characters from 4, "/items?page=2", and the path looked up is "/items". The record keeps the
    // query: "GET /items?page=2".
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::size_t methodEnd = line.find(' ');
    const std::size_t targetEnd = line.find(' ', methodEnd + 1);
    const std::string target = methodEnd == std::string::npos
                                   ? std::string()
                                   : line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    const std::string path = target.substr(0, target.find('?'));

    Response response{404, "{}", false};
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(line.substr(0, targetEnd));
        if (const auto it = routes_.find(path); it != routes_.end()) {
            response = it->second;
        }
        // The request is already recorded, so a test can see that it arrived. The descriptor stays
        // open until the destructor, because closing it would tell the client that the server had
        // gone.
        if (response.hang) {
            hanging_.push_back(connection);
            return;
        }
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(response.status) +
                              " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(response.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + response.body;
    std::size_t sent = 0;
    // send() may take a part of the reply, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // turns a client that has left into an error instead of a SIGPIPE that would end the test
    // program.
    while (sent < reply.size()) {
        const ssize_t count =
            ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(count);
    }
    ::close(connection);
}

}  // namespace ordax::test
