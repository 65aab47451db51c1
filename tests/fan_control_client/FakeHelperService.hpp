/*
 * Provides a scripted helper and a server that puts it behind a real socket, so that tests can
 * reach it through an actual connection. A request is recorded first and then answered from the
 * configured fields, or left without a reply while the helper is silent. The server exports the
 * helper on each connection it accepts and keeps those connections, so a test can cut them or stop
 * the listener separately.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "fan_control_protocol/FanReadingDTO.hpp"
#include "platform/xpc/Connection.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::test {

// A scripted helper: answers as configured and records every selector it receives. Serves both as
// a controller's test remote and, exported, behind a real socket.
class FakeHelperService final : public FanControlXPCProtocol {
  public:
    struct WriteAnswer {
        bool success = true;
        std::optional<std::string> error;
    };

    // Every field may be changed between requests.
    std::atomic<bool> silent{false};
    std::atomic<bool> alive{true};
    std::string versionText = "0.3.0";
    platform::xpc::Array fans;
    std::optional<std::string> readError;
    WriteAnswer writeAnswer;

    FakeHelperService() { setFans({FanLimits{0, 1200, 6000, 2400, 2400, false}}); }

    void setFans(const std::vector<FanLimits>& readings) {
        std::lock_guard lock(mutex_);
        fans.clear();
        for (const FanLimits& fan : readings) {
            fans.emplace_back(platform::xpc::ObjectPtr(std::make_shared<FanReadingDTO>(fan)));
        }
    }

    std::vector<std::string> selectors() const {
        std::lock_guard lock(mutex_);
        return selectors_;
    }
    void clearSelectors() {
        std::lock_guard lock(mutex_);
        selectors_.clear();
    }

    void ping(BoolReply reply) override {
        // The answer is atomic, so unlike the other requests this one replies without holding the
        // lock.
        if (record(fan_control_selector::ping)) {
            reply(alive.load());
        }
    }
    void version(TextReply reply) override {
        if (record(fan_control_selector::version)) {
            // record() has released the mutex by now; it is not recursive, so nesting the two
            // would deadlock. The reply runs with it held and must not call setFans(), selectors()
            // or clearSelectors() on the same thread.
            std::lock_guard lock(mutex_);
            reply(versionText);
        }
    }
    void readFans(FansReply reply) override {
        if (record(fan_control_selector::readFans)) {
            std::lock_guard lock(mutex_);
            reply(fans, readError);
        }
    }
    // The fan and the value are dropped: a test can see which write arrived, but not what it asked
    // for.
    void setFanMode(std::int64_t, bool, WriteReply reply) override {
        answerWrite(fan_control_selector::setFanMode, reply);
    }
    void setFanTargetRPM(std::int64_t, double, WriteReply reply) override {
        answerWrite(fan_control_selector::setFanTargetRPM, reply);
    }
    void resetFanControl(WriteReply reply) override {
        answerWrite(fan_control_selector::resetFanControl, reply);
    }

  private:
    // Records the request; false when the helper plays dead.
    bool record(std::string_view selector) {
        // The selector is stored even when the helper is silent, so a test can tell an unanswered
        // request from one that never arrived.
        std::lock_guard lock(mutex_);
        selectors_.emplace_back(selector);
        return !silent;
    }
    void answerWrite(std::string_view selector, const WriteReply& reply) {
        if (record(selector)) {
            std::lock_guard lock(mutex_);
            reply(writeAnswer.success, writeAnswer.error);
        }
    }

    mutable std::mutex mutex_;
    std::vector<std::string> selectors_;
};

// Serves a FakeHelperService, or the helper given, on a socket in a temporary service directory.
class FakeHelperServer final : public platform::xpc::ListenerDelegate {
  public:
    explicit FakeHelperServer(std::shared_ptr<FanControlXPCProtocol> served = nullptr)
        : directory(platform::xpc::ServiceDirectory::at(temporary.path())),
          listener_(std::string(kFanControlHelperServiceName), directory),
          served_(served ? std::move(served) : service) {
        // The listener starts in the body, once every member exists, since a connection may use
        // served_, mutex_ and connections_ at once.
        listener_.setDelegate(this);
        listener_.resume();
    }
    ~FakeHelperServer() override {
        // The listener goes first: in the other order, a connection accepted in between would be
        // left in connections_.
        listener_.invalidate();
        dropConnections();
    }

    bool shouldAcceptNewConnection(
        const std::shared_ptr<platform::xpc::Connection>& connection) override {
        // Interface and object are set before resume(), so that no request arrives with nothing
        // there to answer it. Storing the connection keeps it alive after this call returns.
        connection->setExportedInterface(FanControlXPCInterfaceFactory::make());
        connection->setExportedObject(makeFanControlExport(served_));
        connection->resume();
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        ++accepted_;
        return true;
    }

    // As a helper that has gone: its socket is removed and connecting is refused.
    void stopListening() { listener_.invalidate(); }

    void dropConnections() {
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_) {
            connection->invalidate();
        }
        connections_.clear();
    }
    // This is a running total that dropConnections() does not reset, so a client that reconnects
    // after a drop brings it from 1 to 2.
    int accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

    // Members are initialised in the order of declaration: directory needs temporary, listener_
    // needs directory, and served_ may copy service. Moving one of them would read a member not
    // yet built.
    TemporaryDirectory temporary;
    platform::xpc::ServiceDirectory directory;
    std::shared_ptr<FakeHelperService> service = std::make_shared<FakeHelperService>();

  private:
    platform::xpc::Listener listener_;
    std::shared_ptr<FanControlXPCProtocol> served_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<platform::xpc::Connection>> connections_;
    int accepted_ = 0;
};

}  // namespace ordax::test
