// Both ends of the RPC channel against Python's: the standard library's
// multiprocessing.connection Listener and Client of Debian's python3, keyed with a derived
// key. The Python 3.11 of Debian 12 challenges and answers with the legacy HMAC-MD5; our own
// ends against each other cover "{sha256}" (rpc_connection_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "std/src/driver/builder.hpp"
#include "std/src/rpc/rpc.hpp"
#include "std/src/rpc/server.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/src/sync_ext.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/rpc_serve_util.hpp"
#include "std/tests/rpc_test_util.hpp"
#include "std/tests/shared_instance_test_util.hpp"

namespace vorlane_std::rpc {
namespace {

using namespace test;

// Hex-encodes the key so it can travel as a command-line argument; each Python script turns it
// back into bytes with bytes.fromhex before keying its Listener or Client.
std::string key_hex(const RpcAuthKey& key) {
    return vorlane_core::to_hex(key.view());
}

// The fixture's SetUp skips every test in the suite when no usable Python is found, so none of
// them start a process that cannot run.
class RpcPython : public testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_PYTHON(); }
};

// ---------------------------------------------------------------------------------------------
// Our client, their listener

constexpr const char* kListenerScript = R"PY(
import sys
from multiprocessing import AuthenticationError
from multiprocessing.connection import Listener
name, key = sys.argv[1], bytes.fromhex(sys.argv[2])
with Listener('\0' + name, family='AF_UNIX', authkey=key) as listener:
    print('ready', flush=True)
    try:
        conn = listener.accept()
    except AuthenticationError:
        print('auth failed', flush=True)
        sys.exit(0)
    import msgpack
    request = msgpack.unpackb(conn.recv_bytes(), raw=False)
    want = {'get': 'first_hop_timeout', 'destination_hash': bytes(range(16))}
    print('request ok' if request == want else 'request %r' % (request,), flush=True)
    conn.send_bytes(msgpack.packb({'timeout': 9.5, 7: 'seven', b'raw': [1, -2, None, b'\x00', True],
                                   'big': 2**64 - 1}))
    conn.close()
)PY";

// Our client talks to Python's Listener over an abstract Unix socket. The script prints "ready"
// after binding, checks that the decoded request equals its expected dict, and replies with a
// MessagePack dict that mixes a float, an integer key, a bytes key, a list holding None, bytes and
// a bool, and the integer 2**64 - 1.
TEST_F(RpcPython, OurCallAgainstTheirListener) {
    SKIP_WITHOUT_PYTHON(true);
    const RpcAuthKey key = test_key(1);
    const std::string name = unique_abstract_name("listener");
    PythonProcess py(kListenerScript, {name, key_hex(key)});
    ASSERT_TRUE(py.started());
    // Waiting for "ready" ensures the Listener is bound before we connect; connecting earlier
    // could find no socket and fail.
    ASSERT_EQ(py.read_line(), "ready") << py.output();

    Fd fd = connect_abstract(name);
    ASSERT_TRUE(fd);
    // The bytes 0 to 15 match bytes(range(16)) in the script's expected request, so any difference
    // shows up as "request ..." instead of "request ok".
    Bytes hash(16);
    for (int i = 0; i < 16; ++i)
        hash[i] = static_cast<std::uint8_t>(i);
    const auto request =
        D({{S("get"), S("first_hop_timeout")}, {S("destination_hash"), RpcValue::bytes(hash)}})
            .to_msgpack_bytes();
    FdStream stream(fd.get());
    // The call keys the handshake with the same key the script received, then sends the
    // MessagePack request and decodes the reply into an RpcValue.
    auto reply = RpcConnection::call(stream, key, *request);
    ASSERT_TRUE(reply.has_value()) << fmt::format("{}", reply.error()) << "\n" << py.output();
    EXPECT_EQ(py.read_line(), "request ok");
    // The bytes key b'raw' comes back as a Bytes key, not a Str. The Python value 2**64 - 1
    // arrives as I(-1) because the unsigned 64-bit maximum, read into a signed 64-bit integer, has
    // every bit set, which is -1.
    EXPECT_EQ(*reply, D({{S("timeout"), RpcValue::floating(9.5)},
                         {I(7), S("seven")},
                         {RpcValue::bytes(text_bytes("raw")),
                          RpcValue::list({I(1), I(-2), RpcValue::none(), RpcValue::bytes(Bytes{0}),
                                          RpcValue::boolean(true)})},
                         {S("big"), I(-1)}}));
    // A zero exit code means the script reached the end of its with block without raising.
    EXPECT_EQ(py.wait(), 0) << py.output();
}

// The Listener is keyed with test_key(1) and the caller with test_key(2). The handshake fails, so
// both ends report an authentication failure, and the script leaves through its
// AuthenticationError branch with exit code 0.
TEST_F(RpcPython, OurCallWithTheWrongKey) {
    const std::string name = unique_abstract_name("listener");
    PythonProcess py(kListenerScript, {name, key_hex(test_key(1))});
    ASSERT_TRUE(py.started());
    ASSERT_EQ(py.read_line(), "ready") << py.output();
    Fd fd = connect_abstract(name);
    ASSERT_TRUE(fd);
    FdStream stream(fd.get());
    auto reply = RpcConnection::call(stream, test_key(2), H("80"));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(fmt::format("{}", reply.error()), "authentication failed");
    EXPECT_EQ(py.read_line(), "auth failed") << py.output();
    EXPECT_EQ(py.wait(), 0) << py.output();
}

// ---------------------------------------------------------------------------------------------
// Their client, our server's side of the connection

constexpr const char* kClientScript = R"PY(
import os, pickle, sys
from multiprocessing import AuthenticationError
from multiprocessing.connection import Client
name, key, marker = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]

class Evil:
    def __reduce__(self):
        return (os.system, ('touch ' + marker,))

def bomb():
    out = b'\x80\x04]\x94'
    for level in range(1, 7):
        out += b']\x94(' + bytes([ord('h'), level - 1]) * 10 + b'e'
    return out + b'.'

h = bytes(range(16))
steps = [
    ('send', {'get': 'interface_stats'},
     {'interfaces': [{'name': 'Shared Instance[default]', 'rxb': 10, 'rxs': 0.5,
                      'hash': bytes(32)}], 'rxb': 10, 'rss': None, 'transport_id': h,
      'flags': {1, 2}}),
    ('send', {'get': 'path_table', 'max_hops': 2},
     [{'hash': h, 'hops': 1, 'timestamp': 1700000000.25, 'interface': 'unknown'}]),
    ('send', {'drop': 'path', 'destination_hash': h}, True),
    ('send', {'blackhole_identity': h, 'until': 1700000000.5, 'reason': 'spam'}, True),
    ('send', {'blackhole_identity': h}, None),
    ('raw', pickle.dumps(Evil(), protocol=2), 'closed'),
    ('raw', pickle.dumps(Evil(), protocol=4), 'closed'),
    ('raw', bomb(), 'closed'),
    ('raw', b'\x80\x04' + b']' * 2000 + b'a' * 1999 + b'.', 'closed'),
    ('send', {'get': 'no_such_thing'}, 'closed'),
    ('send', {'get': 'link_count'}, 0),
]

for kind, message, want in steps:
    with Client('\0' + name, family='AF_UNIX', authkey=key) as conn:
        if kind == 'send':
            conn.send(message)
        else:
            conn.send_bytes(message)
        try:
            got = conn.recv()
        except EOFError:
            got = 'closed'
        same = got == want and type(got) is type(want)
        print('ok' if same else 'bad %r' % (got,), flush=True)
print('end', flush=True)
)PY";

// The next connection on `listener`, served with the reply `answer` gives.
template <class Answer>
Served serve_one(int listener, const RpcAuthKey& key, Answer answer) {
    // When no client connects in time, a Served carrying a timed_out I/O error is returned instead
    // of blocking. The caller's vector therefore still gets one entry per expected step, and
    // indices stay aligned with the script's steps.
    Fd fd = accept_within(listener, 20);
    if (!fd) {
        Served none;
        none.error = RpcError::io(std::make_error_code(std::errc::timed_out));
        return none;
    }
    // serve_connection does the handshake with `key`, decodes the request, asks `answer` for the
    // reply value and writes it back in the request's own format.
    return serve_connection(std::move(fd), key, answer);
}

// The Python Client opens a fresh connection for each of its 11 steps. We serve exactly one
// connection per step in order, so served[i] records step i. Steps 5 to 9 send crafted raw bytes,
// and the script expects the connection to close for each. The marker path lets the test detect
// whether a pickled call was executed.
TEST_F(RpcPython, TheirClientAgainstOurServerSide) {
    const RpcAuthKey key = test_key(3);
    const std::string name = unique_abstract_name("server");
    Fd listener = listen_abstract(name);
    ASSERT_TRUE(listener);
    vorlane_std::test::TempDir dir;
    // Two of the payloads would run a shell command that creates this file if they were ever
    // unpickled with their globals. Keeping the file in a temporary directory lets its absence be
    // checked afterwards.
    const std::string marker = dir / "ran";
    PythonProcess py(kClientScript, {name, key_hex(key), marker});
    ASSERT_TRUE(py.started());

    Bytes h(16);
    for (int i = 0; i < 16; ++i)
        h[i] = static_cast<std::uint8_t>(i);
    // The first BlackholeIdentity request gets True and the second gets None. This matches steps 3
    // and 4, which expect True and then None.
    int blackholes = 0;
    // Python compares both the value and its exact type. "flags" must therefore come back as a
    // real Python set, which RpcValue::set provides: {I(2), I(1)} equals {1, 2} whatever the
    // listed order. These replies go back as pickle because the requests came as pickle.
    auto answer = [&](const RpcRequest& r) -> RpcValue {
        switch (r.kind) {
            case RpcRequestKind::GetInterfaceStats:
                return D({{S("interfaces"),
                           RpcValue::list({D({{S("name"), S("Shared Instance[default]")},
                                              {S("rxb"), I(10)},
                                              {S("rxs"), RpcValue::floating(0.5)},
                                              {S("hash"), RpcValue::bytes(Bytes(32))}})})},
                          {S("rxb"), I(10)},
                          {S("rss"), RpcValue::none()},
                          {S("transport_id"), RpcValue::bytes(h)},
                          {S("flags"), RpcValue::set({I(2), I(1)})}});
            case RpcRequestKind::GetPathTable:
                return RpcValue::list({D({{S("hash"), RpcValue::bytes(h)},
                                          {S("hops"), I(1)},
                                          {S("timestamp"), RpcValue::floating(1700000000.25)},
                                          {S("interface"), S("unknown")}})});
            case RpcRequestKind::DropPath:
                return RpcValue::boolean(true);
            case RpcRequestKind::BlackholeIdentity:
                return ++blackholes == 1 ? RpcValue::boolean(true) : RpcValue::none();
            // Only step 10's link_count reaches this branch and expects 0. The unknown "get" of
            // step 9 fails to decode before any answer is asked for.
            default:
                return I(0);
        }
    };

    std::vector<Served> served;
    // Serving happens on this thread while the script runs in parallel. Its "ok" lines are read
    // only afterwards, from its buffered output.
    for (int i = 0; i < 11; ++i)
        served.push_back(serve_one(listener.get(), key, answer));

    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(py.read_line(), "ok") << "step " << i << "\n" << py.output();
    EXPECT_EQ(py.read_line(), "end");
    EXPECT_EQ(py.wait(), 0) << py.output();
    // Absence of the marker shows that no pickled global call was executed during any step.
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the pickled call ran";

    // What the server saw: requests in pickle form, their fields, and the refusals.
    ASSERT_EQ(served.size(), 11u);
    // Only steps 0 to 4 and 10 carry valid requests, and Python's conn.send pickles each of them.
    // Steps 5 to 9 are the refused ones checked below.
    for (int i : {0, 1, 2, 3, 4, 10}) {
        ASSERT_TRUE(served[i].request.has_value()) << i;
        EXPECT_EQ(served[i].format, RpcFormat::Pickle);
    }
    EXPECT_EQ(served[1].request->max_hops, 2);
    EXPECT_EQ(served[2].request->kind, RpcRequestKind::DropPath);
    EXPECT_EQ(served[2].request->hash, h);
    EXPECT_EQ(served[3].request->until, 1700000000.5);
    EXPECT_EQ(served[3].request->reason, "spam");
    // The second blackhole request omitted "until", so the field stays empty rather than
    // defaulting to a time.
    EXPECT_EQ(served[4].request->until, std::nullopt);
    auto error_text = [&](int i) {
        return served[i].error ? fmt::format("{}", *served[i].error) : std::string("no error");
    };
    // The protocol-2 payload is refused at the first opcode that would look up a global, before
    // anything is built from it.
    EXPECT_EQ(error_text(5),
              "pickle error: deserialize: unsupported opcode GLOBAL (0x63) at byte 2");
    // Only the prefix is compared, so the byte position at which the protocol-4 payload is refused
    // is left unchecked.
    EXPECT_TRUE(
        error_text(6).starts_with("pickle error: deserialize: unsupported opcode "
                                  "STACK_GLOBAL (0x93)"))
        << error_text(6);
    // Step 7's payload is refused by the decoder's cap on the number of values it will produce.
    EXPECT_EQ(error_text(7), "pickle error: deserialize: more than 65536 values");
    // Step 8's deeply nested payload is refused by the nesting limit rather than being followed
    // down.
    EXPECT_EQ(error_text(8), "pickle error: deserialize: nesting deeper than 1024");
    // Step 9 decodes as a well-formed pickled dict, but its command is unknown. The server closes
    // the connection, and Python's recv sees EOF.
    EXPECT_EQ(error_text(9), "invalid message format: unknown get command: no_such_thing");
}

constexpr const char* kWrongKeyClientScript = R"PY(
import sys
from multiprocessing import AuthenticationError
from multiprocessing.connection import Client
try:
    Client('\0' + sys.argv[1], family='AF_UNIX', authkey=bytes.fromhex(sys.argv[2]))
    print('connected')
except AuthenticationError:
    print('auth failed')
)PY";

// The client is keyed with test_key(4) and our server side with test_key(5). Each end must report
// the failed handshake on its own side.
TEST_F(RpcPython, TheirClientWithTheWrongKey) {
    const std::string name = unique_abstract_name("server");
    Fd listener = listen_abstract(name);
    ASSERT_TRUE(listener);
    PythonProcess py(kWrongKeyClientScript, {name, key_hex(test_key(4))});
    ASSERT_TRUE(py.started());
    // This answer is never reached, because the handshake fails before any request is read.
    Served s = serve_one(listener.get(), test_key(5), [](const RpcRequest&) { return I(0); });
    ASSERT_TRUE(s.error.has_value());
    EXPECT_EQ(fmt::format("{}", *s.error), "authentication failed");
    EXPECT_EQ(py.read_line(), "auth failed") << py.output();
    EXPECT_EQ(py.wait(), 0) << py.output();
}

// ---------------------------------------------------------------------------------------------
// Their client against the RPC service of a started node serving a shared instance

constexpr const char* kRunningNodeScript = R"PY(
import sys
from multiprocessing import AuthenticationError
from multiprocessing.connection import Client
name, key, wrong = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
h = bytes(range(16))

def ask(message):
    with Client('\0' + name, family='AF_UNIX', authkey=key) as conn:
        conn.send(message)
        return conn.recv()

stats = ask({'get': 'interface_stats'})
names = [i['name'] for i in stats['interfaces']]
print('stats ok' if any(n.startswith('Shared Instance[') for n in names) else 'stats %r' % (stats,), flush=True)
print(repr(ask({'get': 'path_table', 'max_hops': 2})), flush=True)
print(repr(ask({'drop': 'path', 'destination_hash': h})), flush=True)
print(repr(ask({'blackhole_identity': h, 'until': 1700000000.5, 'reason': 'spam'})), flush=True)
print(repr(ask({'blackhole_identity': h})), flush=True)
try:
    Client('\0' + name, family='AF_UNIX', authkey=wrong)
    print('connected', flush=True)
except AuthenticationError:
    print('auth failed', flush=True)
)PY";

// Starts a real node that serves a shared instance under a random instance name, and derives the
// RPC key from its transport identity. A Python client then queries the node's RPC socket, and a
// final wrong-key attempt must be refused and logged.
TEST_F(RpcPython, TheirClientAgainstARunningNode) {
    // Captures the RPC log target from Debug level upward, so the server's report of the refused
    // handshake can be counted at the end.
    LogCapture log(kRpcTarget, vorlane_core::log::Level::Debug);
    vorlane_std::test::TempDir dir;
    const std::string instance = shared_instance::test::random_instance("rpc");
    driver::GaldenNodeBuilder b =
        driver::GaldenNodeBuilder{}.storage_path(std::filesystem::path(dir.path()) / "storage");
    // The config must exist before its shared_instance and instance_name fields are set; the node
    // is built only after both are set.
    b.config.emplace();
    b.config->galden.shared_instance = true;
    b.config->galden.instance_name = instance;
    auto built = std::move(b).build();
    ASSERT_TRUE(built.has_value());
    driver::GaldenNode node = std::move(*built);
    ASSERT_TRUE(node.start().has_value());
    // The node core is locked only for the time needed to read the transport identity. The key
    // derived from it is the one the Python client must present.
    const RpcAuthKey key =
        *derive_rpc_authkey(sync_ext::lock_or_recover(*node.node_core)->transport.identity);

    // The third argument, test_key(6), keys only the script's last connection, which is expected
    // to fail authentication.
    PythonProcess py(kRunningNodeScript, {shared_instance::rpc_socket_name(instance), key_hex(key),
                                          key_hex(test_key(6))});
    ASSERT_TRUE(py.started());
    EXPECT_EQ(py.read_line(), "stats ok") << py.output();
    // These expectations fit a node that was just started: its path table is empty, dropping an
    // unknown path reports False, the first blackhole returns True and the second returns None.
    EXPECT_EQ(py.read_line(), "[]") << py.output();
    EXPECT_EQ(py.read_line(), "False") << py.output();
    EXPECT_EQ(py.read_line(), "True") << py.output();
    EXPECT_EQ(py.read_line(), "None") << py.output();
    EXPECT_EQ(py.read_line(), "auth failed") << py.output();
    EXPECT_EQ(py.wait(), 0) << py.output();
    // The server logs its error asynchronously, so the test polls for up to ten seconds. The count
    // must be exactly one, because only the last connection used the wrong key.
    EXPECT_TRUE(vorlane_std::test::wait_until(
        [&] { return log.count("RPC connection error: authentication failed") == 1; },
        std::chrono::seconds(10)));
    EXPECT_TRUE(node.stop().has_value());
}

}  // namespace
}  // namespace vorlane_std::rpc
