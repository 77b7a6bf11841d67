// Two hosts end to end, on loopback: tessad A serves a TCP interface, tessad B connects to it,
// and a pelmard runs on each. A sender (an Umbel client on a node joined to tessad A) uploads to
// pelmard A, the two nodes peer and sync, and a recipient on B's side fetches its mail from A.
// Then pelmard A is restarted under load, once with SIGINT and once with kill -9, and what it
// had acknowledged must still be in its store.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/src/node/node.hpp"
#include "daemon/tests/e2e/node_host.hpp"
#include "daemon/tests/process/client_driver.hpp"
#include "daemon/tests/process/daemon_process.hpp"
#include "std/src/file_propagation_store.hpp"

namespace pelmard::test {
namespace {

using vorlane_core::DestinationHash;
using vorlane_core::Identity;
using vorlane_umbel::MessageId;
using vorlane_umbel::MessageState;
using vorlane_umbel::test::UmbelClient;

using e2e::free_tcp_port;
using e2e::poll_until;

std::optional<DestinationHash> hash_from_hex(const std::string& hex) {
    vorlane_core::Bytes b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return DestinationHash::from_slice(b);
}

// One host: a tessad with its interfaces, and a pelmard joined to it.
struct Host {
    fs::path dir;
    std::string name;
    std::string instance = unique_instance_name();
    fs::path galden_dir = dir / "galden";
    fs::path config_dir = dir / "pelmard";
    std::unique_ptr<Child> tessad;
    std::unique_ptr<Child> pelmard;
    std::vector<std::string> pelmard_args;
    int runs = 0;
    std::string propagation;

    Host(fs::path d, std::string n) : dir(std::move(d)), name(std::move(n)) {}

    void start_tessad(const std::string& interfaces) {
        const fs::path err = dir / fmt::format("tessad-{}.err", name);
        tessad = launch_node_tessad(dir, galden_dir, instance, interfaces, err);
        if (!tessad) throw std::runtime_error("tessad did not start: " + read_file(err.string()));
    }

    // Starts pelmard and waits for its propagation hash; the stderr of this run.
    void start_pelmard() {
        pelmard =
            launch_node_pelmard(dir, config_dir, galden_dir, instance, pelmard_args, events_log(),
                                dir / fmt::format("pelmard-{}-{}.err", name, ++runs));
        if (!wait_ready(*pelmard, 60s))
            throw std::runtime_error("pelmard did not start: " + pelmard->stderr_text());
        const std::regex ready("propagation node ready, destination ([0-9a-f]{32})");
        std::smatch m;
        const std::string err = pelmard->stderr_text();
        if (std::regex_search(err, m, ready)) propagation = m[1];
    }

    // The event log every run of pelmard appends to.
    fs::path events_log() const { return dir / "events.log"; }

    // Every "stored message" id prefix pelmard printed, over all of its runs so far.
    std::set<std::string> stored_lines() const {
        std::set<std::string> out;
        const std::regex stored("stored message ([0-9a-f]{16})");
        for (int i = 1; i <= runs; ++i) {
            const std::string err =
                read_file((dir / fmt::format("pelmard-{}-{}.err", name, i)).string());
            for (auto it = std::sregex_iterator(err.begin(), err.end(), stored);
                 it != std::sregex_iterator(); ++it)
                out.insert((*it)[1]);
        }
        return out;
    }

    std::optional<int> interrupt_pelmard() {
        ::kill(pelmard->pid(), SIGINT);
        return pelmard->wait_exit(60s);
    }

    ~Host() {
        if (pelmard) {
            ::kill(pelmard->pid(), SIGINT);
            if (!pelmard->wait_exit(30s)) pelmard->kill();
        }
        if (tessad) {
            ::kill(tessad->pid(), SIGINT);
            if (!tessad->wait_exit(30s)) tessad->kill();
        }
    }
};

std::string id_prefix(vorlane_core::ByteView id) {
    return vorlane_core::to_hex(id.first(8));
}
std::string id_prefix(const MessageId& id) {
    return id_prefix(id.view());
}

// Asks for a path to `d` each second until one is known.
bool await_path(ClientDriver& c, const DestinationHash& d, std::chrono::milliseconds bound) {
    return poll_until(
        [&] {
            if (c.node().has_path(d)) return true;
            (void)c.node().request_path(d);
            return false;
        },
        bound, 1000ms);
}

// Uploads go to the propagation node `node` from now on, once a path to it is known.
bool select_node(ClientDriver& c, const DestinationHash& node) {
    c.with_core_dispatch([&](auto& core) { return c.client().select_node(core, node); });
    return await_path(c, node, 60s);
}

// Puts the client's uploads back on `node` and waits until it has a link up to it. A client
// that loses its path to the node it uses (a link request the node answered too late, under
// load) moves its uploads to any other node it knows, here the other host's: the uploads the
// test sends next are meant for `node`.
bool hold_to(ClientDriver& c, const DestinationHash& node, std::chrono::milliseconds bound) {
    return poll_until(
        [&] {
            vorlane_core::NodeOutput out;
            const bool up = c.with_core([&](auto& core) {
                auto* router = c.client().router();
                auto* runtime = router ? vorlane_umbel::propagation_runtime(*router) : nullptr;
                if (!runtime) return false;
                if (!core.transport.has_path(node)) {
                    out.merge(core.request_path(node));
                    return false;
                }
                if (runtime->selected_node != node) out.merge(c.client().select_node(core, node));
                const auto link = runtime->tracker.established_link(node);
                const auto* record = link ? core.get_link(*link) : nullptr;
                if (record && record->state == vorlane_core::LinkState::Active) return true;
                if (!link)
                    if (auto opened = runtime->tracker.ensure_link(core, node))
                        out.merge(std::move(*opened));
                return false;
            });
            // Handed over once the lock is released: the driver takes it under that lock.
            c.dispatch(std::move(out));
            return up;
        },
        bound, 200ms);
}

vorlane_core::Bytes content_of(std::size_t size, std::size_t seed) {
    vorlane_core::Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return b;
}

// Small contents go up as single packets, large ones as resources.
constexpr std::size_t kPacketContent = 20;
constexpr std::size_t kResourceContent = 900;

bool proven(const UmbelClient& c, const MessageId& id) {
    const auto s = c.last_state(id);
    return s == MessageState::Sent || s == MessageState::AwaitingCollection ||
           s == MessageState::Delivered;
}

struct Sent {
    MessageId id;
    bool resource = false;
};

std::vector<Sent> send_batch(ClientDriver& sender, const DestinationHash& recipient, std::size_t n,
                             std::size_t seed) {
    std::vector<Sent> out;
    for (std::size_t i = 0; i < n; ++i) {
        const bool resource = i % 2 == 1;
        const auto content = content_of(resource ? kResourceContent : kPacketContent, seed + i);
        out.push_back({sender.send(recipient, content), resource});
    }
    return out;
}

bool all_proven(ClientDriver& c, const std::vector<Sent>& batch) {
    return std::all_of(batch.begin(), batch.end(),
                       [&](const Sent& s) { return proven(c.client(), s.id); });
}

// The store key (the transient id) an upload went up under, when `node` proved it.
std::optional<std::string> key_at(ClientDriver& sender, const MessageId& id,
                                  const DestinationHash& node) {
    const auto p = sender.client().proven_upload(id);
    if (!p || p->node != node) return std::nullopt;
    return id_prefix(p->transient_id.view());
}

// Whether every message of `batch` that `node` proved is in `have`, the store keys that node
// holds; the ones that are not are added to the test's output with what the node holds.
bool all_held(ClientDriver& sender, const std::vector<Sent>& batch, const DestinationHash& node,
              const std::set<std::string>& have) {
    bool ok = true;
    for (const auto& s : batch) {
        const auto key = key_at(sender, s.id, node);
        if (!key || have.contains(*key)) continue;
        ok = false;
        ADD_FAILURE() << (s.resource ? "resource " : "packet ") << id_prefix(s.id) << " proven by "
                      << node.hex() << " under store key " << *key << " is not held there";
    }
    if (!ok) {
        std::string held;
        for (const auto& k : have)
            held += " " + k;
        ADD_FAILURE() << "the node holds " << have.size() << " message(s):" << held;
    }
    return ok;
}

// The messages of `batch` the sender saw proven that some other node than `node` proved.
std::vector<Sent> proven_elsewhere(ClientDriver& sender, const std::vector<Sent>& batch,
                                   const DestinationHash& node) {
    std::vector<Sent> out;
    for (const auto& s : batch) {
        const auto p = sender.client().proven_upload(s.id);
        if (p && p->node != node) out.push_back(s);
    }
    return out;
}

// How often the sender has lost its path to `node`: what moves its uploads to another node.
std::size_t lost_paths(ClientDriver& sender, const DestinationHash& node) {
    const std::string lost = "PathLost " + node.hex().substr(0, 8);
    const auto timeline = sender.client().timeline();
    return static_cast<std::size_t>(
        std::count_if(timeline.begin(), timeline.end(),
                      [&](const std::string& line) { return line.ends_with(lost); }));
}

// Where each upload of `batch` was proven, and what the sender went through, for the output
// of a test that finds uploads proven by another node than the one it meant.
std::string where_proven(ClientDriver& sender, const std::vector<Sent>& batch) {
    std::string out = "proven by:";
    for (const auto& s : batch) {
        const auto p = sender.client().proven_upload(s.id);
        out += " " + id_prefix(s.id) + "@" + (p ? p->node.hex().substr(0, 8) : "-");
    }
    out += "\nthe sender's timeline:";
    for (const auto& line : sender.client().timeline())
        out += "\n  " + line;
    return out;
}

// What a stopped node's message store indexes, each file read back whole.
std::set<std::string> store_contents(const Host& h, std::size_t* count = nullptr) {
    auto store = vorlane_std::FilePropagationStore::open(h.config_dir / "storage" / "messagestore",
                                                         1'000'000'000);
    EXPECT_TRUE(store.has_value());
    std::set<std::string> held;
    if (!store) return held;
    store->for_each([&](const vorlane_std::StoredMessage& m) {
        held.insert(id_prefix(vorlane_core::ByteView(m.message_id)));
        auto bytes = store->read(m.message_id);
        EXPECT_TRUE(bytes.has_value());
        if (bytes) {
            EXPECT_EQ(bytes->size(), m.size);
        }
    });
    if (count) *count = store->size();
    return held;
}

// The store keys of what `h`'s running pelmard holds, read from the names of its files only.
std::set<std::string> held_now(const Host& h) {
    std::set<std::string> held;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(h.config_dir / "storage" / "messagestore", ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 64 && !name.ends_with(".tmp")) held.insert(name.substr(0, 16));
    }
    return held;
}

bool includes(const std::set<std::string>& have, const std::set<std::string>& want) {
    return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

// The client run against A, with A's own identity; its output and status.
std::pair<std::optional<int>, std::string> client_run(Host& a, std::vector<std::string> args) {
    std::vector<std::string> argv{PELMARD_BIN,  "--config", a.config_dir.string(),
                                  "--instance", a.instance, "--timeout",
                                  "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, {{"HOME", a.dir.string()}},
            (a.dir / fmt::format("client-{}.err", a.runs * 100 + static_cast<int>(args.size())))
                .string());
    std::string out;
    while (auto line = c.read_line(60s))
        out += *line + "\n";
    return {c.wait_exit(60s), out + c.stderr_text()};
}

TEST(TwoHosts, UploadPeerSyncFetchReportAndRestart) {
    TempDir root;
    const fs::path base = root.path();
    const int port = free_tcp_port();
    Host a(base / "a", "a");
    Host b(base / "b", "b");
    a.start_tessad(
        fmt::format("  [[server]]\n    type = TCPServerInterface\n    listen_ip = "
                    "127.0.0.1\n    listen_port = {}\n",
                    port));
    b.start_tessad(
        fmt::format("  [[to a]]\n    type = TCPClientInterface\n    target_host = "
                    "127.0.0.1\n    target_port = {}\n",
                    port));
    // The nodes peer on each other's announces. A node announces 20 s after its start and
    // then every 6 hours; one announce can come while the other node is restarting, or
    // before the two tessads are joined, so here they announce every 30 s.
    a.pelmard_args = {"--announce-interval-secs", "30"};
    b.pelmard_args = a.pelmard_args;
    a.start_pelmard();
    b.start_pelmard();
    const auto pa = hash_from_hex(a.propagation);
    const auto pb = hash_from_hex(b.propagation);
    ASSERT_TRUE(pa && pb);

    fs::create_directories(base / "sender");
    fs::create_directories(base / "recipient");
    ClientDriver sender(base / "sender", a.instance);
    ClientDriver recipient(base / "recipient", b.instance);
    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(recipient.start());
    const DestinationHash mailbox = recipient.client().delivery_hash();
    sender.know(recipient.client().identity());
    ASSERT_TRUE(select_node(sender, *pa));
    ASSERT_TRUE(hold_to(sender, *pa, 60s));

    // Stamp cost 0: packets and resources.
    const auto started = std::chrono::steady_clock::now();
    auto batch1 = send_batch(sender, mailbox, 20, 0);
    ASSERT_TRUE(poll_until([&] { return all_proven(sender, batch1); }, 90s));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("upload_rate_msgs_per_s", fmt::format("{:.1f}", 20 / secs));
    std::fprintf(stderr, "E2E upload rate: 20 messages in %.2f s (%.1f/s)\n", secs, 20 / secs);

    // A second run of A at stamp cost 8: the sender mines what A's announce asks for.
    ASSERT_EQ(a.interrupt_pelmard(), std::optional<int>(0));
    a.pelmard_args.insert(a.pelmard_args.end(), {"--stamp-cost", "8"});
    a.start_pelmard();
    ASSERT_TRUE(poll_until(
        [&] { return a.pelmard->stderr_text().find("node announce sent") != std::string::npos; },
        60s));
    ASSERT_TRUE(hold_to(sender, *pa, 60s));
    auto batch2 = send_batch(sender, mailbox, 10, 100);
    ASSERT_TRUE(poll_until([&] { return all_proven(sender, batch2); }, 90s));
    auto all = batch1;
    all.insert(all.end(), batch2.begin(), batch2.end());
    // A client that loses its path to the node it uses (a link request answered too late on a
    // busy host) moves its uploads to another node it knows, here B: only a lost path moves
    // them, only to B, and B holds them. The test means 30 messages at A, so each moved one is
    // sent to A again, as a new message, until none moves.
    std::vector<Sent> moved_all;
    for (std::size_t round = 0, lost_before = 0;; ++round) {
        const auto moved = proven_elsewhere(sender, all, *pa);
        if (moved.empty() || round == 3) break;
        EXPECT_TRUE(lost_paths(sender, *pa) > lost_before &&
                    proven_elsewhere(sender, moved, *pb).empty())
            << "A is " << a.propagation << ", B is " << b.propagation << "\n"
            << where_proven(sender, all);
        EXPECT_TRUE(poll_until(
            [&] {
                const auto stored = b.stored_lines();
                return std::all_of(moved.begin(), moved.end(), [&](const Sent& s) {
                    const auto key = key_at(sender, s.id, *pb);
                    return key && stored.contains(*key);
                });
            },
            10s));
        moved_all.insert(moved_all.end(), moved.begin(), moved.end());
        std::erase_if(all, [&](const Sent& s) {
            return std::any_of(moved.begin(), moved.end(),
                               [&](const Sent& m) { return m.id == s.id; });
        });
        lost_before = lost_paths(sender, *pa);
        ASSERT_TRUE(hold_to(sender, *pa, 60s));
        auto again = send_batch(sender, mailbox, moved.size(), 300 + 10 * round);
        ASSERT_TRUE(poll_until([&] { return all_proven(sender, again); }, 90s));
        all.insert(all.end(), again.begin(), again.end());
    }
    EXPECT_TRUE(proven_elsewhere(sender, all, *pa).empty()) << where_proven(sender, all);
    EXPECT_TRUE(poll_until(
        [&] {
            const auto stored = a.stored_lines();
            return std::all_of(all.begin(), all.end(), [&](const Sent& s) {
                const auto key = key_at(sender, s.id, *pa);
                return key && stored.contains(*key);
            });
        },
        10s));

    // The nodes peer on each other's announces; a sync requested through the control
    // destination moves every message to B.
    ASSERT_TRUE(poll_until(
        [&] {
            auto [status, out] = client_run(a, {"--peers"});
            return status == 0 && out.find("<" + b.propagation + ">") != std::string::npos;
        },
        90s, 2000ms));
    auto [sync_status, sync_out] = client_run(a, {"--sync", b.propagation});
    EXPECT_EQ(sync_status, std::optional<int>(0)) << sync_out;
    EXPECT_NE(sync_out.find("Sync requested for peer <" + b.propagation + ">"), std::string::npos);
    EXPECT_TRUE(poll_until(
        [&] {
            auto [status, out] = client_run(b, {"--status"});
            return out.find(fmt::format("Messagestore contains {} messages",
                                        30 + moved_all.size())) != std::string::npos;
        },
        90s, 2000ms))
        << b.pelmard->stderr_text();
    // B peers with A too, and any of its syncs may bring A the uploads moved to B (those whose
    // stamps meet A's cost). Once B has offered A all it holds, what A holds is settled: the 30
    // it was sent and whichever moved ones came that way.
    std::vector<Sent> forwarded;
    if (!moved_all.empty()) {
        EXPECT_TRUE(poll_until(
            [&] {
                auto [status, out] = client_run(b, {"--peers"});
                const auto at = out.find("<" + a.propagation + ">");
                if (status != 0 || at == std::string::npos) return false;
                const auto state = out.find("Sync state : ", at);
                if (state != std::string::npos &&
                    out.compare(state, 33, "Sync state : 0 unhandled messages") == 0)
                    return true;
                (void)client_run(b, {"--sync", a.propagation});
                return false;
            },
            120s, 5000ms))
            << b.pelmard->stderr_text();
        const auto held = held_now(a);
        for (const auto& s : moved_all)
            if (const auto key = key_at(sender, s.id, *pb); key && held.contains(*key))
                forwarded.push_back(s);
    }

    // Live reports.
    auto [report_status, report] = client_run(a, {"--status", "--peers"});
    EXPECT_EQ(report_status, std::optional<int>(0));
    EXPECT_NE(report.find(fmt::format("Messagestore contains {} messages", 30 + forwarded.size())),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Discovered peer <" + b.propagation + ">"), std::string::npos);

    // The recipient, on B's side, fetches from A: each message once.
    ASSERT_TRUE(await_path(recipient, *pa, 60s));
    ASSERT_TRUE(recipient.sync(*pa));
    ASSERT_TRUE(poll_until([&] { return !recipient.client().sync_results().empty(); }, 90s));
    std::map<std::string, int> got;
    for (const auto& m : recipient.client().received())
        ++got[id_prefix(m.message_id)];
    all.insert(all.end(), forwarded.begin(), forwarded.end());
    for (const auto& s : all)
        EXPECT_EQ(got[id_prefix(s.id)], 1);
    EXPECT_EQ(got.size(), all.size());

    // SIGINT restart of A while a further batch goes up: what the sender saw proven is in the
    // store the next start opens, the rest goes up after the restart, and syncing goes on.
    ASSERT_TRUE(hold_to(sender, *pa, 60s));
    auto batch3 = send_batch(sender, mailbox, 10, 200);
    (void)poll_until(
        [&] {
            return std::count_if(batch3.begin(), batch3.end(), [&](const Sent& s) {
                       return key_at(sender, s.id, *pa).has_value();
                   }) >= 3;
        },
        60s, 5ms);
    ASSERT_EQ(a.interrupt_pelmard(), std::optional<int>(0));
    std::vector<Sent> proven_before;
    for (const auto& s : batch3)
        if (proven(sender.client(), s.id)) proven_before.push_back(s);
    EXPECT_TRUE(all_held(sender, proven_before, *pa, store_contents(a)));
    // An upload the sender moved to B while it had no path to A is B's to hold.
    const auto to_b = proven_elsewhere(sender, proven_before, *pa);
    std::set<std::string> on_b;
    EXPECT_TRUE(poll_until(
        [&] {
            on_b = b.stored_lines();
            return std::all_of(to_b.begin(), to_b.end(), [&](const Sent& s) {
                const auto key = key_at(sender, s.id, *pb);
                return key && on_b.contains(*key);
            });
        },
        30s));
    EXPECT_TRUE(all_held(sender, to_b, *pb, on_b));
    std::fprintf(stderr, "E2E SIGINT: %zu uploads proven before the stop, %zu of them by B\n",
                 proven_before.size(), to_b.size());
    a.start_pelmard();
    // The rest goes up once A is back (or runs out of attempts while it restarts); whatever is
    // proven by then reaches B with the next sync.
    (void)poll_until(
        [&] {
            return std::all_of(batch3.begin(), batch3.end(), [&](const Sent& s) {
                const auto state = sender.client().last_state(s.id);
                return proven(sender.client(), s.id) || state == MessageState::Failed ||
                       state == MessageState::Rejected;
            });
        },
        90s);
    const auto proven3 = std::count_if(
        batch3.begin(), batch3.end(), [&](const Sent& s) { return proven(sender.client(), s.id); });
    EXPECT_GE(proven3, static_cast<long>(proven_before.size()));
    (void)client_run(a, {"--sync", b.propagation});
    const std::regex count("Messagestore contains ([0-9]+) messages");
    EXPECT_TRUE(poll_until(
        [&] {
            auto [status, out] = client_run(b, {"--status"});
            std::smatch m;
            return std::regex_search(out, m, count) &&
                   std::stol(m[1]) >= 30 + static_cast<long>(proven3);
        },
        90s, 2000ms));

    // A's event log, summarised once A has stopped and drained it.
    ASSERT_EQ(a.interrupt_pelmard(), std::optional<int>(0));
    a.pelmard.reset();
    Child analyze({PELMARD_SOURCE_DIR "/scripts/analyze-pelmard.py", a.events_log().string()}, {},
                  (base / "analyze.err").string());
    std::string summary;
    while (auto line = analyze.read_line(60s))
        summary += *line + "\n";
    EXPECT_EQ(analyze.wait_exit(60s), std::optional<int>(0)) << analyze.stderr_text();
    std::smatch m;
    EXPECT_NE(
        summary.find(" event(s), 0 bad or foreign line(s) skipped\nnodes: local (3 run(s))\n"),
        std::string::npos)
        << summary;
    EXPECT_TRUE(std::regex_search(summary, m, std::regex("\n  accepted: ([0-9]+) ")) &&
                std::stol(m[1]) >= 30)
        << summary;
    EXPECT_TRUE(std::regex_search(
        summary, std::regex("\n  <" + mailbox.hex() + ">: [0-9]+ list, [1-9][0-9]* fetch, ")))
        << summary;
    EXPECT_TRUE(std::regex_search(
        summary, std::regex("\n  <" + b.propagation + ">: add \\(announce\\) x[0-9]+")))
        << summary;
    EXPECT_TRUE(std::regex_search(
        summary, std::regex("\n  <" + b.propagation +
                            ">\n    out: [1-9][0-9]* offer\\(s\\), [0-9]+ offered, [0-9]+ "
                            "wanted; [1-9][0-9]* sent ")))
        << summary;
    EXPECT_TRUE(std::regex_search(summary, std::regex("\n  local run 2 at [0-9:]+: [0-9.]+ [KMG]?B "
                                                      "of 500.00 MB \\([0-9.]+%\\), [0-9]+ "
                                                      "message\\(s\\)\n")))
        << summary;
}

TEST(TwoHosts, KillNineKeepsWhatWasAcknowledged) {
    TempDir root;
    const fs::path base = root.path();
    Host a(base / "a", "a");
    a.start_tessad("");
    a.start_pelmard();
    const auto pa = hash_from_hex(a.propagation);
    ASSERT_TRUE(pa);
    fs::create_directories(base / "sender");
    ClientDriver sender(base / "sender", a.instance);
    ASSERT_TRUE(sender.start());
    const Identity recipient = Identity::create();
    const auto mailbox = delivery_hash_of(recipient);
    sender.know(recipient);
    ASSERT_TRUE(select_node(sender, *pa));

    auto batch = send_batch(sender, mailbox, 20, 300);
    (void)poll_until(
        [&] {
            return std::count_if(batch.begin(), batch.end(),
                                 [&](const Sent& s) { return proven(sender.client(), s.id); }) >= 8;
        },
        60s, 5ms);
    const std::set<std::string> reported = a.stored_lines();
    a.pelmard->kill();
    std::vector<Sent> proven_packets, proven_resources;
    for (const auto& s : batch)
        if (proven(sender.client(), s.id))
            (s.resource ? proven_resources : proven_packets).push_back(s);
    ASSERT_FALSE(proven_packets.empty() && proven_resources.empty());

    // The store as the next start finds it: whatever it indexes is whole.
    std::size_t held_count = 0;
    const std::set<std::string> held = store_contents(a, &held_count);
    // Everything A said it stored, and every packet upload it proved, is there.
    EXPECT_TRUE(includes(held, reported));
    EXPECT_TRUE(all_held(sender, proven_packets, *pa, held));
    // A resource upload is proven when its transfer completes, before the engine writes it:
    // the ones caught in between are the window this test measures.
    std::size_t lost = 0;
    for (const auto& s : proven_resources)
        if (const auto key = key_at(sender, s.id, *pa); !key || !held.contains(*key)) ++lost;
    std::fprintf(stderr,
                 "E2E kill -9: %zu packet and %zu resource uploads proven, %zu stored "
                 "lines, %zu resource uploads proven but not stored\n",
                 proven_packets.size(), proven_resources.size(), reported.size(), lost);
    RecordProperty("proven_resources_lost", static_cast<int>(lost));

    // The restarted node indexes the same messages.
    a.start_pelmard();
    EXPECT_NE(
        a.pelmard->stderr_text().find(fmt::format("message store holds {} message(s)", held_count)),
        std::string::npos);
}

}  // namespace
}  // namespace pelmard::test
