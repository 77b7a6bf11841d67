// The D-Bus layer against a private dbus-daemon: values both ways through the wire form,
// calls with replies, errors, time limits and cancellation, the object server (methods,
// Properties, GetManagedObjects, PropertiesChanged), signal subscriptions with sender checks,
// and fd passing.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "std/src/dbus/connection.hpp"
#include "std/tests/dbus_bus.hpp"

namespace vorlane_std::dbus {
namespace {

using namespace std::chrono_literals;
using test::PrivateBus;
using test::run_coro;

// Builds the nested shape that GetManagedObjects answers with: object path to interface name to
// property dictionary, three levels of DictValue, with the key and value signatures given up front
// so the outer dict reports "a{oa{sa{sv}}}" even before any entry is pushed.
Value sample_tree() {
    DictValue objects{"o", "a{sa{sv}}", {}};
    objects.entries.push_back(
        DictEntry{Value(ObjectPath{"/org/bluez/hci0/dev_AA"}),
                  Value(DictValue{"s",
                                  "a{sv}",
                                  {DictEntry{Value("org.bluez.Device1"),
                                             property_dict({{"RSSI", Value(std::int16_t{-60})},
                                                            {"UUIDs", string_array({"a", "b"})},
                                                            {"Connected", Value(true)}})}}})});
    return objects;
}

// Each value travels as the only argument of a method call through marshal and demarshal; the
// signature must survive both before and after the trip, and the value itself is compared through
// its to_text rendering.
TEST(DbusValues, RoundTripThroughTheWireForm) {
    // The cases cover every basic type once, plus the containers whose element type cannot be read
    // off their contents: empty Bytes and an empty string array must still report "ay" and "as",
    // and a variant inside a variant still reports just "v" at the top.
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value(std::uint8_t{7}), "y"},
        {Value(true), "b"},
        {Value(std::int16_t{-2}), "n"},
        {Value(std::uint16_t{517}), "q"},
        {Value(std::int32_t{-5}), "i"},
        {Value(std::uint32_t{5}), "u"},
        {Value(std::int64_t{-1}), "x"},
        {Value(std::uint64_t{1} << 40), "t"},
        {Value(2.5), "d"},
        {Value("text"), "s"},
        {Value(ObjectPath{"/a/b"}), "o"},
        {Value(Signature{"a{sv}"}), "g"},
        {Value(Bytes{1, 2, 3}), "ay"},
        {Value(Bytes{}), "ay"},
        {string_array({}), "as"},
        {Value(StructValue{{Value("x"), Value(std::uint32_t{1})}}), "(su)"},
        {variant(variant(Value(std::uint16_t{3}))), "v"},
        {property_dict({{"offset", Value(std::uint16_t{0})}, {"type", Value("request")}}), "a{sv}"},
        {sample_tree(), "a{oa{sa{sv}}}"},
    };
    for (const auto& [value, sig] : cases) {
        EXPECT_EQ(signature_of(value), sig);
        // The destination, path, interface and member here only need to be well formed; nothing is
        // sent, the message exists only to be marshalled.
        auto m = method_call("org.example", "/x", "org.example.I", "M", {value});
        auto wire = marshal(m);
        // On failure the marshalling error is printed through to_string, so a broken case names
        // its reason instead of only failing.
        ASSERT_TRUE(wire) << to_string(wire.error());
        auto back = demarshal(*wire);
        ASSERT_TRUE(back) << to_string(back.error());
        ASSERT_EQ(back->args.size(), 1u);
        EXPECT_EQ(signature_of(back->args[0]), sig);
        EXPECT_EQ(to_text(back->args[0]), to_text(value));
    }
}

// Each value below breaks a wire rule in its own way: bytes that are not UTF-8, an embedded NUL in
// a string, an object path without a leading slash, an array declared as strings holding a uint32,
// a dict whose key is a byte under a declared "s" key type, an empty struct and an empty variant;
// marshal must report each as kErrorInvalidArgs rather than abort.
TEST(DbusValues, WhatTheWireCannotCarryIsAnErrorNotAnAbort) {
    const std::vector<Value> bad = {
        Value(std::string("\xff\xfe", 2)),
        Value(std::string("a\0b", 3)),
        Value(ObjectPath{"no-slash"}),
        Value(ArrayValue{"s", {Value(std::uint32_t{1})}}),
        Value(DictValue{"s", "v", {DictEntry{Value(std::uint8_t{1}), variant(Value(true))}}}),
        Value(StructValue{}),
        Value(VariantValue{}),
    };
    for (const auto& v : bad) {
        auto wire = marshal(method_call("org.example", "/x", "org.example.I", "M", {v}));
        ASSERT_FALSE(wire) << to_text(v);
        EXPECT_EQ(wire.error().name, kErrorInvalidArgs);
    }
    // A malformed object path in the header fails as well, not only a bad argument.
    EXPECT_FALSE(marshal(method_call("org.example", "bad path", "org.example.I", "M")));
    // Demarshalling must also reject input: nothing at all, and a 40-byte buffer of one repeated
    // byte that does not form a valid message.
    EXPECT_FALSE(demarshal(Bytes{}));
    EXPECT_FALSE(demarshal(Bytes(40, 0x6c)));
}

// Two clients on one private bus: `server` exports, `client` calls.
class DbusBus : public ::testing::Test {
protected:
    // The skip comes before bus_ is emplaced, so on a machine without dbus-daemon no temporary
    // directory or child process is created; a skip inside SetUp also keeps the test body from
    // running.
    void SetUp() override {
        SKIP_WITHOUT_DBUS_DAEMON();
        bus_.emplace();
        // A throw inside the coroutine is rethrown by run_coro and fails SetUp; a false return
        // means the 20-second default limit ran out before both connections were open.
        ASSERT_TRUE(run_coro(io_, [this]() -> asio::awaitable<void> {
            auto s = co_await Connection::open(io_.get_executor(), bus_->address());
            auto c = co_await Connection::open(io_.get_executor(), bus_->address());
            if (!s || !c) throw std::runtime_error("cannot connect to the private bus");
            server_ = *s;
            client_ = *c;
            // Only the server takes a well-known name, so the client can address it by that name
            // and tests that check senders have a stable name to track.
            auto named = co_await server_->request_name("org.example.Server");
            if (!named) throw std::runtime_error(to_string(named.error()));
        }));
    }

    // Every call in these tests goes to the server's well-known name; only the path, interface,
    // member and arguments vary.
    Message call_to(std::string path, std::string iface, std::string member,
                    std::vector<Value> args = {}) {
        return method_call("org.example.Server", std::move(path), std::move(iface),
                           std::move(member), std::move(args));
    }

    // Members are destroyed in reverse order, so both connections go first, then the bus daemon is
    // stopped, and io_, declared first, outlives everything that was bound to its executor.
    asio::io_context io_;
    std::optional<PrivateBus> bus_;
    std::shared_ptr<Connection> server_;
    std::shared_ptr<Connection> client_;
};

// The root at /app is exported as an object manager and the object below it carries methods and
// properties; the test drives every dispatch path from the client side, including a call to a path
// that has no object.
TEST_F(DbusBus, MethodsPropertiesAndManagedObjects) {
    std::uint16_t mtu = 23;
    std::vector<std::string> seen_senders;
    ObjectDef root_def;
    root_def.object_manager = true;
    auto root = server_->export_object("/app", root_def);
    auto obj = server_->export_object(
        "/app/service0",
        ObjectDef{{InterfaceDef{
            "org.example.Thing",
            {MethodDef{"Echo",
                       [&](const Message& call, Responder r) {
                           // The bus fills in the sender of each call, so this records the
                           // client's unique name, checked after the run.
                           seen_senders.push_back(call.sender);
                           // Echo answers with the call's own arguments, so the reply must carry
                           // both of them back.
                           r.reply(call.args);
                       }},
             MethodDef{"Fail",
                       [](const Message&, Responder r) {
                           r.fail(Error{"org.example.Error.Nope", "nope"});
                       }}},
            {PropertyDef{"UUID", [] { return Value("37145b00"); }, {}},
             PropertyDef{"MTU", [&] { return Value(mtu); },
                         [&](const Value& v) -> Result<void> {
                             // Set hands the setter the value already taken out of its variant:
                             // the call below wraps 185 in a variant, yet this get_if sees a plain
                             // uint16 and mtu becomes 185.
                             const auto* q = get_if<std::uint16_t>(v);
                             // Any other type is refused with InvalidArgs and mtu keeps its old
                             // value.
                             if (!q)
                                 return std::unexpected(Error{std::string(kErrorInvalidArgs), "q"});
                             mtu = *q;
                             return {};
                         }}}}}});
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        auto echo_call =
            call_to("/app/service0", "org.example.Thing", "Echo", {Value("hi"), Value(Bytes{9})});
        auto echo = co_await client_->call(std::move(echo_call), 2s);
        EXPECT_TRUE(echo);
        if (echo) {
            EXPECT_EQ(echo->args.size(), 2u);
            EXPECT_EQ(to_text(echo->args[1]), "bytes [09]");
        }
        auto fail_call = call_to("/app/service0", "org.example.Thing", "Fail");
        auto fail = co_await client_->call(std::move(fail_call), 2s);
        EXPECT_FALSE(fail);
        if (!fail) {
            EXPECT_EQ(fail.error(), (Error{"org.example.Error.Nope", "nope"}));
        }

        // The getter reads mtu at call time, so Get returns the initial 23 here because it runs
        // before the Set below.
        auto get_call = call_to("/app/service0", std::string(kPropertiesInterface), "Get",
                                {Value("org.example.Thing"), Value("MTU")});
        auto get = co_await client_->call(std::move(get_call), 2s);
        EXPECT_TRUE(get && get->args.size() == 1 && get_if<std::uint16_t>(get->args[0]) &&
                    *get_if<std::uint16_t>(get->args[0]) == 23);
        auto set_call =
            call_to("/app/service0", std::string(kPropertiesInterface), "Set",
                    {Value("org.example.Thing"), Value("MTU"), variant(Value(std::uint16_t{185}))});
        auto set = co_await client_->call(std::move(set_call), 2s);
        EXPECT_TRUE(set);
        EXPECT_EQ(mtu, 185);
        // UUID was defined with an empty setter, so a Set on it must fail.
        auto read_only_call =
            call_to("/app/service0", std::string(kPropertiesInterface), "Set",
                    {Value("org.example.Thing"), Value("UUID"), variant(Value("x"))});
        auto read_only = co_await client_->call(std::move(read_only_call), 2s);
        EXPECT_FALSE(read_only);
        auto missing_call = call_to("/app/service0", std::string(kPropertiesInterface), "Get",
                                    {Value("org.example.Thing"), Value("Nothing")});
        auto missing = co_await client_->call(std::move(missing_call), 2s);
        EXPECT_FALSE(missing);
        if (!missing) {
            EXPECT_EQ(missing.error().name, kErrorInvalidArgs);
        }
        auto all_call = call_to("/app/service0", std::string(kPropertiesInterface), "GetAll",
                                {Value("org.example.Thing")});
        auto all = co_await client_->call(std::move(all_call), 2s);
        EXPECT_TRUE(all && all->args.size() == 1 && dict_find(all->args[0], "UUID") &&
                    dict_find(all->args[0], "MTU"));

        // The reply must have the exact three-level signature and, although two objects are
        // exported, hold one entry.
        auto managed_call =
            call_to("/app", std::string(kObjectManagerInterface), "GetManagedObjects");
        auto managed = co_await client_->call(std::move(managed_call), 2s);
        EXPECT_TRUE(managed);
        if (managed) {
            EXPECT_EQ(signature_of(managed->args.at(0)), "a{oa{sa{sv}}}");
            const auto* d = get_if<DictValue>(managed->args.at(0));
            EXPECT_TRUE(d && d->entries.size() == 1);
        }
        auto unknown_call = call_to("/nowhere", "org.example.Thing", "Echo");
        auto unknown = co_await client_->call(std::move(unknown_call), 2s);
        EXPECT_FALSE(unknown);
    }));
    ASSERT_EQ(seen_senders.size(), 1u);
    EXPECT_EQ(seen_senders[0], client_->unique_name());
}

// The Wait handler keeps every Responder without answering, so a call to it ends only by its own
// time limit or by cancellation.
TEST_F(DbusBus, TimeLimitAndCancellationEndTheCall) {
    std::vector<Responder> held;
    auto obj = server_->export_object(
        "/slow",
        ObjectDef{{InterfaceDef{
            "org.example.Slow",
            {MethodDef{"Wait", [&](const Message&, Responder r) { held.push_back(std::move(r)); }}},
            {}}}});
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        auto r_call = call_to("/slow", "org.example.Slow", "Wait");
        auto r = co_await client_->call(std::move(r_call), 150ms);
        EXPECT_FALSE(r);
        if (!r) {
            // A time limit that runs out is reported as kErrorNoReply; the elapsed-time check
            // allows 10 ms of slack under the 150 ms limit.
            EXPECT_EQ(r.error().name, kErrorNoReply);
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

        // The losing branch of a race is cancelled: it resumes at once, and the reply that
        // comes later finds no waiter.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        auto wait_call = call_to("/slow", "org.example.Slow", "Wait");
        // The operator|| race yields a variant whose index tells which branch finished; index 1
        // means the 50 ms timer won over a call with a 10-second limit.
        auto which = co_await (client_->call(std::move(wait_call), 10s) ||
                               t.async_wait(asio::use_awaitable));
        EXPECT_EQ(which.index(), 1u);
        // The abandoned call was already on its way; on a loaded machine the bus may hand it
        // to the server only after the timer won.
        for (int i = 0; i < 500 && held.size() < 2; ++i) {
            asio::steady_timer poll(co_await asio::this_coro::executor, 10ms);
            co_await poll.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(held.size(), 2u);
        // Both calls are answered now: the first timed out long ago and the second was cancelled,
        // so neither reply has a waiter and both must be discarded without disturbing the
        // connection.
        for (auto& h : held)
            h.reply({Value("late")});
        // The connection still works after the abandoned call.
        asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
        // The pause lets the two late replies arrive and be dropped before the next call, so the
        // GetAll reply below cannot be confused with them.
        co_await settle.async_wait(asio::use_awaitable);
        // GetAll on an interface with no properties still gets a reply, which shows the connection
        // keeps working after the abandoned call.
        auto again_call = call_to("/slow", std::string(kPropertiesInterface), "GetAll",
                                  {Value("org.example.Slow")});
        auto again = co_await client_->call(std::move(again_call), 2s);
        EXPECT_TRUE(again);
    }));
}

// The handler may return without answering; holding the Responder lets a reply be sent from
// elsewhere, and dropping it unanswered must still end the caller's wait.
TEST_F(DbusBus, HandlerAnswersFromItsOwnCoroutine) {
    auto obj = server_->export_object(
        "/later", ObjectDef{{InterfaceDef{
                      "org.example.Later",
                      {MethodDef{"Later",
                                 [&](const Message& call, Responder r) {
                                     // The Responder is moved into the spawned coroutine and only
                                     // the argument count is copied, so nothing reaches back into
                                     // `call` after the handler returns; with one argument sent,
                                     // the reply is the uint32 1.
                                     asio::co_spawn(
                                         io_,
                                         [r = std::move(r),
                                          n = call.args.size()]() mutable -> asio::awaitable<void> {
                                             asio::steady_timer t(
                                                 co_await asio::this_coro::executor, 20ms);
                                             co_await t.async_wait(asio::use_awaitable);
                                             r.reply({Value(static_cast<std::uint32_t>(n))});
                                         },
                                         asio::detached);
                                 }},
                       MethodDef{"Dropped", [](const Message&, Responder) {}}},
                      {}}}});
    // The Dropped handler lets its Responder go without replying, and the caller must receive
    // kErrorFailed well within its 2-second limit.
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        auto r_call = call_to("/later", "org.example.Later", "Later", {Value(true)});
        auto r = co_await client_->call(std::move(r_call), 2s);
        EXPECT_TRUE(r && get_if<std::uint32_t>(r->args.at(0)) &&
                    *get_if<std::uint32_t>(r->args[0]) == 1);
        auto d_call = call_to("/later", "org.example.Later", "Dropped");
        auto d = co_await client_->call(std::move(d_call), 2s);
        EXPECT_FALSE(d);
        if (!d) {
            EXPECT_EQ(d.error().name, kErrorFailed);
        }
    }));
}

// A signal is taken only when its sender is the current owner of the subscribed well-known name; a
// third connection sending the same signal must be filtered out.
TEST_F(DbusBus, SignalsReachSubscribersOnlyFromTheNamesOwner) {
    std::vector<Message> got;
    std::shared_ptr<Connection> intruder;
    // The registration is declared outside the coroutine so the subscription still exists after
    // the run, while the assertions read `got`.
    Registration sub;
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        auto i = co_await Connection::open(io_.get_executor(), bus_->address());
        if (!i) throw std::runtime_error("no third connection");
        intruder = *i;
        MatchRule rule;
        rule.sender = "org.example.Server";
        rule.interface = kPropertiesInterface;
        rule.member = "PropertiesChanged";
        MatchRule bus_rule;
        bus_rule.interface = kPropertiesInterface;
        // The bus-side match makes the daemon route broadcast Properties signals to the client at
        // all; the sender check in the subscription rule is applied on the client's side.
        auto added = co_await client_->add_match(bus_rule);
        EXPECT_TRUE(added);
        // Tracking the name lets the client resolve it to the server's unique name, which the next
        // check confirms and which the sender filter compares against.
        auto tracked = co_await client_->track_name("org.example.Server");
        EXPECT_TRUE(tracked);
        EXPECT_EQ(client_->owner_of("org.example.Server"), server_->unique_name());
        sub = client_->subscribe(rule, [&](const Message& m) { got.push_back(m); });
        // The same signal from a client that does not own the name is not taken.
        EXPECT_TRUE(intruder->emit_properties_changed("/app/char", "org.bluez.GattCharacteristic1",
                                                      {{"Value", Value(Bytes{6, 6})}}));
        EXPECT_TRUE(server_->emit_properties_changed("/app/char", "org.bluez.GattCharacteristic1",
                                                     {{"Value", Value(Bytes{1, 2})}}));
        // Waits in 5 ms steps, for at most two seconds, for the owner's signal.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (got.empty() && std::chrono::steady_clock::now() < deadline) {
            asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        // Let the intruder's signal, sent first, have its chance too.
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
    }));
    // One message only: the intruder's signal, though sent first and given an extra 50 ms, must
    // not have been delivered.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/app/char");
    // PropertiesChanged carries the interface name, the dictionary of changed values and the list
    // of invalidated names; the dictionary is the second argument and its entries are variants,
    // hence unwrap.
    ASSERT_EQ(got[0].args.size(), 3u);
    const Value* v = dict_find(got[0].args[1], "Value");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_text(unwrap(*v)), "bytes [01 02]");
}

// An object exported with an allowed caller name dispatches only calls whose sender is that name's
// current owner; the others are answered with AccessDenied and the handler never runs.
TEST_F(DbusBus, AllowedCallerKeepsOthersOut) {
    std::shared_ptr<Connection> intruder;
    int calls = 0;
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        auto named = co_await client_->request_name("org.example.Trusted");
        EXPECT_TRUE(named);
        // The server tracks the trusted name so it can resolve the name to the client's unique
        // name when checking callers.
        auto tracked = co_await server_->track_name("org.example.Trusted");
        EXPECT_TRUE(tracked);
        auto i = co_await Connection::open(io_.get_executor(), bus_->address());
        if (!i) throw std::runtime_error("no third connection");
        intruder = *i;
    }));
    auto obj = server_->export_object(
        "/guarded", ObjectDef{{InterfaceDef{"org.example.G",
                                            {MethodDef{"Do",
                                                       [&](const Message&, Responder r) {
                                                           ++calls;
                                                           r.reply();
                                                       }}},
                                            {}}},
                              false,
                              "org.example.Trusted"});
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        auto ok_call = call_to("/guarded", "org.example.G", "Do");
        auto ok = co_await client_->call(std::move(ok_call), 2s);
        EXPECT_TRUE(ok);
        auto denied_call = call_to("/guarded", "org.example.G", "Do");
        auto denied = co_await intruder->call(std::move(denied_call), 2s);
        EXPECT_FALSE(denied);
        if (!denied) {
            EXPECT_EQ(denied.error().name, "org.freedesktop.DBus.Error.AccessDenied");
        }
    }));
    // One call only: the intruder's call was refused before the handler ran.
    EXPECT_EQ(calls, 1);
}

// The server creates a socket pair, writes two bytes into one end and passes the other to the
// client inside the reply.
TEST_F(DbusBus, FileDescriptorsPass) {
    ASSERT_TRUE(server_->can_pass_fds());
    auto obj = server_->export_object(
        "/fd", ObjectDef{{InterfaceDef{
                   "org.example.Fd",
                   {MethodDef{"Acquire",
                              [](const Message&, Responder r) {
                                  int sv[2];
                                  // ASSERT_* inside this lambda returns from the handler only,
                                  // leaving the Responder unanswered, and the client's call then
                                  // fails.
                                  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
                                  const char hello[] = "hi";
                                  ASSERT_EQ(::write(sv[0], hello, 2), 2);
                                  UnixFd ours(sv[0]);
                                  r.reply({Value(UnixFd(sv[1])), Value(std::uint16_t{185})});
                                  // Our end closes here; the reader still gets what was sent.
                              }}},
                   {}}}});
    ASSERT_TRUE(run_coro(io_, [&]() -> asio::awaitable<void> {
        auto r_call = call_to("/fd", "org.example.Fd", "Acquire");
        auto r = co_await client_->call(std::move(r_call), 2s);
        EXPECT_TRUE(r);
        if (!r) co_return;
        const auto* fd = get_if<UnixFd>(r->args.at(0));
        EXPECT_TRUE(fd && fd->get() >= 0);
        if (!fd) co_return;
        char buf[8];
        // The first read gets the two bytes written before sending; the second returns 0, end of
        // stream, which a SEQPACKET socket reports only after every copy of the other end has been
        // closed.
        EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 2);
        EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 0);
    }));
}

// Connecting to a socket path that does not exist must come back as an error value rather than an
// exception; run_coro would rethrow one and fail the test.
TEST(DbusOpen, UnreachableBusIsAnError) {
    asio::io_context io;
    ASSERT_TRUE(run_coro(io, [&]() -> asio::awaitable<void> {
        auto c = co_await Connection::open(io.get_executor(), "unix:path=/nonexistent/bus");
        EXPECT_FALSE(c);
    }));
}

}  // namespace
}  // namespace vorlane_std::dbus
