#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ordax::test {

// A small HTTP/1.1 server on 127.0.0.1 and a port of the system's choosing,
// answering one request per connection from a table of paths (404 for any
// other). A route may hang: it reads the request and never answers, as a
// server that has stopped responding. Stopped and joined when destroyed.
class LoopbackHTTPServer {
  public:
    struct Response {
        int status = 200;
        std::string body;
        bool hang = false;
    };

    LoopbackHTTPServer();
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    void route(const std::string& path, Response response);
    // "http://127.0.0.1:<port><target>".
    std::string url(const std::string& target) const;
    // "<method> <target>" of every request received, in order.
    std::vector<std::string> requests() const;

  private:
    void serve();
    void answer(int connection);

    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Response> routes_;
    std::vector<std::string> requests_;
    std::vector<int> hanging_;
    std::thread thread_;
};

}  // namespace ordax::test
