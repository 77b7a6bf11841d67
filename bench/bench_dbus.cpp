// A characteristic write (WriteValue with a 20-byte fragment and the command options) as a
// round trip through a private dbus-daemon to a peer that answers at once: through the bus
// layer (an awaitable call on the Asio loop) next to the bare libdbus blocking call of the
// same message on the same bus. The round trip is the floor; the ratio shows the layer's own
// cost per call (message building from values, the strand hops, the completion).
#include <thread>

#include <benchmark/benchmark.h>
#include <dbus/dbus.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "std/src/dbus/connection.hpp"
#include "std/tests/dbus_bus.hpp"

namespace {

using namespace vorlane_std;
using namespace std::chrono_literals;

// Both benchmarks call this path and interface, and the server exports WriteValue at exactly this
// pair, so changing either one alone makes every call fail.
constexpr const char* kPath = "/org/bluez/hci0/dev_00_11_22_33_44_55/service0001/char0002";
constexpr const char* kIface = "org.bluez.GattCharacteristic1";

// Members are destroyed in reverse order, so the private bus, declared first, outlives every
// connection that uses it.
struct Rig {
    test::PrivateBus bus;
    asio::io_context server_io;
    std::shared_ptr<dbus::Connection> server;
    dbus::Registration object;
    std::thread server_thread;
    asio::io_context client_io;
    std::shared_ptr<dbus::Connection> client;
    DBusConnection* bare = nullptr;

    Rig() {
        // The server connection must be open before export_object below dereferences it.
        test::run_coro(server_io, [this]() -> asio::awaitable<void> {
            server = *co_await dbus::Connection::open(server_io.get_executor(), bus.address());
        });
        dbus::ObjectDef def{{dbus::InterfaceDef{
            kIface,
            {dbus::MethodDef{"WriteValue",
                             [](const dbus::Message&, dbus::Responder r) { r.reply(); }}},
            {}}}};
        object = server->export_object(kPath, def);
        // The work guard keeps run() from returning while the server is idle; the thread ends only
        // after server_io.stop() in the destructor.
        server_thread = std::thread([this] {
            auto work = asio::make_work_guard(server_io);
            server_io.run();
        });
        test::run_coro(client_io, [this]() -> asio::awaitable<void> {
            client = *co_await dbus::Connection::open(client_io.get_executor(), bus.address());
        });
        DBusError err;
        dbus_error_init(&err);
        // A private libdbus connection must send dbus_bus_register before the daemon routes its
        // method calls.
        bare = dbus_connection_open_private(bus.address().c_str(), &err);
        dbus_bus_register(bare, &err);
    }
    ~Rig() {
        // libdbus requires a private connection to be closed before its last unref.
        dbus_connection_close(bare);
        dbus_connection_unref(bare);
        client.reset();
        server_io.stop();
        server_thread.join();
    }
};

Rig& rig() {
    // Built on the first call, which comes before any timing loop, so setup stays untimed; both
    // benchmarks share it.
    static Rig r;
    return r;
}

const vorlane_core::Bytes& fragment() {
    static const vorlane_core::Bytes f(20, 0x5A);
    return f;
}

void BM_LayerWriteValue(benchmark::State& state) {
    auto& r = rig();
    const std::string dest = r.server->unique_name();
    for (auto _ : state) {
        // Captured by reference; the completion handler ignores exceptions, so a call that throws
        // leaves ok false.
        bool ok = false;
        asio::co_spawn(
            r.client_io,
            [&]() -> asio::awaitable<void> {
                auto m = dbus::method_call(dest, kPath, kIface, "WriteValue");
                m.args.emplace_back(fragment());
                m.args.push_back(dbus::property_dict({{"offset", dbus::Value(std::uint16_t{0})},
                                                      {"type", dbus::Value("command")},
                                                      {"prepare-authorize", dbus::Value(false)}}));
                // A reply holding an error or a timeout after 5 s leaves has_value() false.
                auto reply = co_await r.client->call(std::move(m), 5s);
                ok = reply.has_value();
            },
            [](std::exception_ptr) {});
        // client_io stops once it runs out of work in the previous iteration; restart lets run_one
        // dispatch again.
        r.client_io.restart();
        // The client loop is driven on the benchmark thread until the reply arrives, or until
        // run_one returns 0 with no work left, which counts as a failure.
        while (!ok && r.client_io.run_one()) {
        }
        if (!ok) state.SkipWithError("call failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareLibdbusWriteValue(benchmark::State& state) {
    auto& r = rig();
    const std::string dest = r.server->unique_name();
    for (auto _ : state) {
        // Builds the same message by hand: an ay of the 20 bytes, then an a{sv} with the same
        // three entries.
        DBusMessage* m = dbus_message_new_method_call(dest.c_str(), kPath, kIface, "WriteValue");
        DBusMessageIter it, arr, dict, entry, var;
        dbus_message_iter_init_append(m, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "y", &arr);
        const std::uint8_t* p = fragment().data();
        dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &p,
                                             static_cast<int>(fragment().size()));
        dbus_message_iter_close_container(&it, &arr);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
        // Each call appends one dict entry: a string key, then a variant whose contents' signature
        // is sig.
        auto add = [&](const char* key, int type, const char* sig, const void* v) {
            dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &var);
            dbus_message_iter_append_basic(&var, type, v);
            dbus_message_iter_close_container(&entry, &var);
            dbus_message_iter_close_container(&dict, &entry);
        };
        const dbus_uint16_t offset = 0;
        const char* type = "command";
        const dbus_bool_t no = FALSE;
        add("offset", DBUS_TYPE_UINT16, "q", &offset);
        add("type", DBUS_TYPE_STRING, "s", &type);
        add("prepare-authorize", DBUS_TYPE_BOOLEAN, "b", &no);
        dbus_message_iter_close_container(&it, &dict);
        DBusError err;
        dbus_error_init(&err);
        // Blocks up to 5000 ms; the request is released whether or not a reply came.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(r.bare, m, 5000, &err);
        dbus_message_unref(m);
        if (!reply) {
            state.SkipWithError("call failed");
            dbus_error_free(&err);
            // One failure ends the loop, since later calls would meet the same bus state.
            break;
        }
        dbus_message_unref(reply);
    }
    state.SetItemsProcessed(state.iterations());
}

// Real time, because the calling thread mostly waits on the daemon and server, whose work CPU time
// would not count.
BENCHMARK(BM_BareLibdbusWriteValue)->UseRealTime();
BENCHMARK(BM_LayerWriteValue)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
