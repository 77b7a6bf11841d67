// One D-Bus connection driven by an Asio executor: libdbus's watches become descriptor waits,
// its timeouts timers, and every libdbus call runs on the connection's own strand, where
// incoming messages are dispatched. On top of it: method calls as awaitables with a time
// limit (cancelling the awaiting coroutine cancels the pending call), signal subscriptions,
// and an object server (methods, org.freedesktop.DBus.Properties, ObjectManager's
// GetManagedObjects, PropertiesChanged). Unix fds travel as `UnixFd` values.
//
// Handlers of exported methods and subscriptions run on the strand and must not wait: one
// that has to wait (for room in a channel, for another call) moves its `Responder` into a
// coroutine of its own and answers from there. No destructor here waits for the bus: dropping
// the connection, a subscription or a registration only posts what has to happen.
//
// The sender of a subscribed signal and the caller of an exported method can be checked
// against the owner of a well-known name (track_name): a bus carries messages of every
// client, and only the owner of "org.bluez" speaks for BlueZ.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "std/src/dbus/message.hpp"

namespace vorlane_std::dbus {

class ConnectionImpl;
struct ResponderState;

// The answer to one incoming method call, to be given once, from any thread. Dropped
// unanswered it answers org.freedesktop.DBus.Error.Failed (unless the caller wanted no reply).
class Responder {
public:
    Responder() = default;
    explicit Responder(std::shared_ptr<ResponderState> state) : state_(std::move(state)) {}
    void reply(std::vector<Value> args = {});
    void fail(Error error);
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<ResponderState> state_;
};

struct MethodDef {
    std::string name;
    // Runs on the connection's strand with the call (its arguments in `args`, the caller in
    // `sender`).
    std::function<void(const Message& call, Responder responder)> handler;
};
struct PropertyDef {
    std::string name;
    // An error here is the Get call's error (and leaves the property out of GetAll).
    std::function<Result<Value>()> get;
    // Absent: the property is read-only.
    std::function<Result<void>(const Value&)> set{};
};
struct InterfaceDef {
    std::string name;
    std::vector<MethodDef> methods{};
    std::vector<PropertyDef> properties{};
};
struct ObjectDef {
    std::vector<InterfaceDef> interfaces{};
    // Serves GetManagedObjects: every exported object below this one's path.
    bool object_manager = false;
    // When set, only the owner of this name (see track_name) may call the object; others get
    // org.freedesktop.DBus.Error.AccessDenied.
    std::string allowed_caller{};
};

// Which signals a subscription gets; empty fields match anything. `sender` is a unique name
// or a tracked well-known name (matched against its current owner; nobody while it has none).
struct MatchRule {
    std::string sender{};
    std::string path{};
    // The path itself or any path below it.
    std::string path_namespace{};
    std::string interface {};
    std::string member{};
    // The first argument, when it is a string.
    std::string arg0{};
    // The rule in the bus's AddMatch syntax (type='signal' and the set fields).
    std::string text() const;
};

// Keeps a subscription or an exported object while held; dropping it removes it.
class Registration {
public:
    Registration() = default;
    explicit Registration(std::function<void()> release) : release_(std::move(release)) {}
    Registration(Registration&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
    Registration& operator=(Registration&& o) noexcept {
        if (this != &o) {
            reset();
            release_ = std::exchange(o.release_, nullptr);
        }
        return *this;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset() {
        if (auto r = std::exchange(release_, nullptr)) r();
    }

private:
    std::function<void()> release_;
};

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to the bus at `address` (D-Bus address syntax, "unix:path=...") and registers
    // with it. Completes on the caller's executor.
    static asio::awaitable<Result<std::shared_ptr<Connection>>> open(
        const asio::any_io_executor& executor, std::string address);
    // DBUS_SYSTEM_BUS_ADDRESS, else the standard system bus socket.
    static std::string system_bus_address();

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& unique_name() const;
    bool connected() const;
    bool can_pass_fds() const;

    // Sends a method call and waits at most `timeout` for its reply: the reply (a method
    // return), or the error it carried, NoReply when the time ran out, Disconnected when the
    // connection went. Cancelling the awaiting coroutine cancels the call (and throws
    // operation_aborted as every cancelled Asio wait does).
    asio::awaitable<Result<Message>> call(Message call, std::chrono::milliseconds timeout);
    // Queues a message without waiting for anything (signals, calls without reply).
    Result<void> send(Message message);

    // The bus's AddMatch with `rule`, so that the bus routes those signals here.
    asio::awaitable<Result<void>> add_match(const MatchRule& rule);
    // Follows the owner of a well-known name, so that rules and allowed callers naming it
    // match its owner; resolves the present owner before it returns.
    asio::awaitable<Result<void>> track_name(std::string name);
    // Asks the bus for a well-known name (for a service this process offers).
    asio::awaitable<Result<void>> request_name(std::string name);
    // The present owner of a tracked name (empty when none or not tracked).
    std::string owner_of(const std::string& name) const;

    // Calls `on_signal` on the strand for every signal the rule matches, from now on.
    Registration subscribe(MatchRule rule, std::function<void(const Message&)> on_signal);
    // Exports an object at `path` until the registration is dropped.
    Registration export_object(std::string path, ObjectDef def);
    // Emits org.freedesktop.DBus.Properties.PropertiesChanged from `path`.
    Result<void> emit_properties_changed(const std::string& path, const std::string& interface,
                                         std::vector<std::pair<std::string, Value>> changed,
                                         std::vector<std::string> invalidated = {});

    const asio::any_io_executor& strand() const;

private:
    explicit Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<ConnectionImpl> impl_;
};

}  // namespace vorlane_std::dbus
