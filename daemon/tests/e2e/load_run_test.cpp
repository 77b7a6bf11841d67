// A long load run of two peered propagation nodes, as an operator would set them up: tessad A
// serves TCP on loopback and tessad B connects to it, a pelmard with the limits the example
// configuration gives (256 kB a message, 10,240 kB a sync; the built-in ones, when those keys
// are left out, are far lower) runs on each, and they peer on each other's announces. Six
// uploaders (three joined to each tessad) send to both nodes, each on a packet link (a message
// of 150-300 bytes every 10-30 s, timed from send to proof) and a resource link (50-900 kB,
// log-uniform, the next 5-15 s after the last was proven); the messages of up to 256 kB among
// them (about half) are what the nodes sync to each other. Two collectors (one on each tessad) take
// their mail from both nodes every 10 s, fetching what is listed and naming it back so that it is
// deleted. The messages go to the two collectors' mailboxes in turn.
//
// Runs only when PELMARD_LOAD_MINUTES is set (scripts/load-run.sh sets it, 10 by default); the
// run's files stay in PELMARD_LOAD_DIR when that names a directory. At the end the uploads stop,
// the collectors drain both nodes, and the report gives, for each node, the CORE_STALL and
// CORE_PROCESSOR_OVER_BUDGET lines of its event log with their largest values, its sync rounds
// out (ok of all), and for the run the messages proven against those found and the packets'
// proof times. A proven message that no collector found fails the test; the rest are figures.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/tests/e2e/node_host.hpp"
#include "daemon/tests/process/client_driver.hpp"
#include "daemon/tests/process/daemon_process.hpp"
#include "daemon/tests/process/upload_client.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

namespace pelmard::test::load_run {
namespace {

using e2e::Host;
using e2e::percentile;
using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::DestinationHash;
using vorlane_core::Hash32;
using vorlane_core::Identity;
using vorlane_core::LinkId;
using vorlane_core::NodeCore;
using vorlane_core::NodeOutput;
using Clock = std::chrono::steady_clock;
namespace ev = vorlane_core::node_event;

constexpr std::size_t kUploaders = 6;
constexpr auto kCollectEvery = 10s;

using e2e::free_tcp_port;

Hash32 id_of(ByteView umbel_data) {
    return vorlane_umbel::transient_id(umbel_data).bytes;
}

// ---- the uploaders ------------------------------------------------------------------------

// One upload as its sender saw it.
struct Upload {
    Hash32 id{};
    bool packet = false;
    Clock::time_point sent{};
    std::optional<double> proof_ms;
    bool lost = false;
};

// What an uploader's hooks share with the test's thread, under the mutex.
struct UploaderState {
    struct Lane {
        std::size_t node = 0;
        bool packet = false;
        bool busy = false;
        bool closed = false;
        Clock::time_point next{};
        std::optional<Hash32> receipt;
        std::size_t upload = 0;
    };
    std::mutex mutex;
    std::map<LinkId, Lane> lanes;
    std::vector<Upload> uploads;
    std::vector<DestinationHash> mailboxes;
    bool running = false;
};

// Every lane sends its next message once its pause is over and its last one was proven (or
// lost); the hooks do the sending, so that a proof is timed on the driver's own thread.
class UploaderHooks final : public vorlane_std::driver::CoreProcessor {
public:
    UploaderHooks(std::shared_ptr<UploaderState> state, std::uint64_t seed)
        : s_(std::move(state)), rng_(seed) {}

    NodeOutput on_event(vorlane_std::driver::StdNodeCore& core,
                        const vorlane_std::driver::NodeEvent& event) override {
        const auto now = Clock::now();
        std::lock_guard lock(s_->mutex);
        const auto lane_of = [&](const LinkId& link) -> UploaderState::Lane* {
            auto it = s_->lanes.find(link);
            return it == s_->lanes.end() ? nullptr : &it->second;
        };
        if (const auto* c = std::get_if<ev::LinkClosed>(&event)) {
            if (auto* lane = lane_of(c->link_id)) {
                lane->closed = true;
                if (lane->busy) s_->uploads[lane->upload].lost = true;
                lane->busy = false;
            }
        } else if (const auto* d = std::get_if<ev::LinkDeliveryConfirmed>(&event)) {
            if (auto* lane = lane_of(d->link_id); lane && lane->receipt == d->packet_hash)
                finish(*lane, now, true);
        } else if (const auto* f = std::get_if<ev::LinkDeliveryFailed>(&event)) {
            if (auto* lane = lane_of(f->link_id); lane && lane->receipt == f->packet_hash)
                finish(*lane, now, false);
        } else if (const auto* r = std::get_if<ev::ResourceCompleted>(&event)) {
            if (auto* lane = lane_of(r->link_id); r->outgoing && lane && !lane->packet)
                finish(*lane, now, true);
        } else if (const auto* rf = std::get_if<ev::ResourceFailed>(&event)) {
            if (auto* lane = lane_of(rf->link_id); rf->outgoing && lane && !lane->packet)
                finish(*lane, now, false);
        } else {
            return {};
        }
        return pump(core, now);
    }

    NodeOutput on_tick(vorlane_std::driver::StdNodeCore& core, std::uint64_t now_ms) override {
        std::lock_guard lock(s_->mutex);
        NodeOutput out = pump(core, Clock::now());
        if (s_->running) out.next_deadline_ms = now_ms + 50;
        return out;
    }

private:
    void finish(UploaderState::Lane& lane, Clock::time_point now, bool proven) {
        Upload& u = s_->uploads[lane.upload];
        if (proven)
            u.proof_ms = std::chrono::duration<double, std::milli>(now - u.sent).count();
        else
            u.lost = true;
        lane.busy = false;
        lane.receipt.reset();
        const auto pause = lane.packet ? std::uniform_int_distribution<int>(10'000, 30'000)(rng_)
                                       : std::uniform_int_distribution<int>(5'000, 15'000)(rng_);
        lane.next = now + std::chrono::milliseconds(pause);
    }

    // A stamp-free message of `size` bytes of umbel data for the next mailbox.
    Bytes message(std::size_t size) {
        return e2e::umbel_data_for(s_->mailboxes[next_mailbox_++ % s_->mailboxes.size()], size,
                                   rng_);
    }

    NodeOutput pump(vorlane_std::driver::StdNodeCore& core, Clock::time_point now) {
        NodeOutput out;
        if (!s_->running) return out;
        for (auto& [link, lane] : s_->lanes) {
            if (lane.busy || lane.closed || now < lane.next) continue;
            // Resource sizes spread evenly over the order of magnitude, so that about half are
            // within what a peer takes.
            const std::size_t size =
                lane.packet
                    ? std::uniform_int_distribution<std::size_t>(150, 300)(rng_)
                    : static_cast<std::size_t>(std::exp(std::uniform_real_distribution<double>(
                          std::log(50'000.0), std::log(900'000.0))(rng_)));
            const Bytes data = message(size);
            const Bytes body = vorlane_umbel::encode_upload(data, {}, 1.8e9);
            Upload u{id_of(data), lane.packet, now, std::nullopt, false};
            if (lane.packet) {
                auto sent = core.send_on_link(link, body);
                if (!sent) continue;
                lane.receipt = sent->receipt;
                out.merge(std::move(sent->output));
            } else {
                auto sent = core.send_resource(link, body, std::nullopt, false);
                if (!sent) continue;
                out.merge(std::move(sent->output));
            }
            lane.busy = true;
            lane.upload = s_->uploads.size();
            s_->uploads.push_back(u);
        }
        return out;
    }

    std::shared_ptr<UploaderState> s_;
    std::mt19937_64 rng_;
    std::size_t next_mailbox_ = 0;
};

// A driver joined to a tessad with a packet lane and a resource lane to each node.
class Uploader {
public:
    Uploader(const fs::path& storage, const std::string& instance, std::uint64_t seed) {
        vorlane_std::driver::GaldenNodeBuilder b =
            vorlane_std::driver::GaldenNodeBuilder{}.storage_path(storage);
        b.config.emplace();
        b.event_channels = false;
        b.processor = std::make_unique<UploaderHooks>(state_, seed);
        auto node = std::move(b).connect_to_shared_instance(instance).build();
        if (!node) throw std::runtime_error(to_string(node.error()));
        node_.emplace(std::move(*node));
    }
    ~Uploader() { (void)node_->stop(); }

    UploaderState& state() { return *state_; }

    bool start() {
        return wait_until([&] { return node_->start().has_value(); }, 30s);
    }

    // Opens (or opens again, when closed) the lanes to node `index`; true once its path is
    // known and the links are asked for.
    bool open_lanes(std::size_t index, const Host& node) {
        if (!node_->has_path(node.propagation)) {
            with_core([&](NodeCore& core) {
                core.transport.storage.insert_known_identity(node.propagation, node.identity);
                return core.request_path(node.propagation);
            });
            return false;
        }
        with_core([&](NodeCore& core) {
            NodeOutput out;
            std::lock_guard lock(state_->mutex);
            for (bool packet : {true, false}) {
                const bool open =
                    std::any_of(state_->lanes.begin(), state_->lanes.end(), [&](const auto& l) {
                        return l.second.node == index && l.second.packet == packet &&
                               !l.second.closed;
                    });
                if (open) continue;
                auto opened = core.open_link(node.propagation, node.identity.ed25519_public());
                if (!opened) continue;
                std::erase_if(state_->lanes, [&](const auto& l) {
                    return l.second.node == index && l.second.packet == packet;
                });
                UploaderState::Lane lane;
                lane.node = index;
                lane.packet = packet;
                state_->lanes[opened->link_id] = lane;
                out.merge(std::move(opened->output));
            }
            return out;
        });
        return true;
    }

private:
    template <class F>
    void with_core(F&& f) {
        NodeOutput out;
        {
            auto core = vorlane_std::sync_ext::lock_or_recover(*node_->node_core);
            out = std::forward<F>(f)(*core);
        }
        if ((!out.actions.empty() || !out.events.empty()) && node_->command_tx)
            (void)node_->command_tx->send(std::move(out));
    }

    std::shared_ptr<UploaderState> state_ = std::make_shared<UploaderState>();
    std::optional<vorlane_std::driver::GaldenNode> node_;
};

// ---- the collectors -----------------------------------------------------------------------

// A mailbox owner taking its mail from both nodes: lists, fetches what is listed within what an
// answer carries, and names back what came, which the node deletes. The ids it found.
class Collector {
public:
    Collector(const fs::path& storage, const std::string& instance) : client_(storage, instance) {}

    const Identity owner = Identity::create();
    DestinationHash mailbox() const { return delivery_hash_of(owner); }
    bool start() { return client_.start(); }

    // One round at `node`; false when a request went unanswered (the link is then given up).
    bool collect(std::size_t index, const Host& node) {
        auto& link = links_[index];
        if (!link) {
            auto opened = client_.open_links(node.propagation, node.identity, 1, 20s);
            if (!opened) return false;
            link = opened->front();
        }
        const auto get = [&](const vorlane_umbel::GetRequest& request) {
            return client_.get(*link, owner, vorlane_umbel::encode_get_request(request), 60s);
        };
        const auto listed_reply = get({});
        if (!listed_reply) return give_up(index);
        const auto listed = vorlane_umbel::decode_get_list_reply(*listed_reply);
        if (!listed || !std::holds_alternative<std::vector<vorlane_umbel::TransientId>>(*listed))
            return give_up(index);
        const auto& ids = std::get<std::vector<vorlane_umbel::TransientId>>(*listed);
        std::vector<vorlane_umbel::TransientId> got;
        std::vector<vorlane_umbel::TransientId> wanted = ids;
        // The node answers within its budget: what did not fit is asked for again.
        while (!wanted.empty()) {
            vorlane_umbel::GetRequest request;
            request.wants = wanted;
            const auto reply = get(request);
            if (!reply) return give_up(index);
            const auto fetched = vorlane_umbel::decode_get_fetch_reply(*reply);
            if (!fetched || !std::holds_alternative<std::vector<Bytes>>(*fetched))
                return give_up(index);
            std::set<Hash32> came;
            for (const auto& data : std::get<std::vector<Bytes>>(*fetched))
                came.insert(id_of(data));
            if (came.empty()) break;
            std::vector<vorlane_umbel::TransientId> rest;
            for (const auto& id : wanted) {
                if (came.contains(id.bytes))
                    got.push_back(id);
                else
                    rest.push_back(id);
            }
            wanted = std::move(rest);
        }
        if (!got.empty()) {
            vorlane_umbel::GetRequest purge;
            purge.haves = got;
            if (!get(purge)) return give_up(index);
        }
        std::lock_guard lock(mutex_);
        for (const auto& id : got)
            found_.insert(id.bytes);
        last_listed_[index] = ids.size();
        return true;
    }

    std::set<Hash32> found() const {
        std::lock_guard lock(mutex_);
        return found_;
    }
    // What the last round at each node listed.
    std::size_t last_listed() const {
        std::lock_guard lock(mutex_);
        return last_listed_[0] + last_listed_[1];
    }

private:
    bool give_up(std::size_t index) {
        if (links_[index]) client_.close_links({*links_[index]});
        links_[index].reset();
        std::lock_guard lock(mutex_);
        last_listed_[index] = 1;
        return false;
    }

    UploadClient client_;
    std::optional<LinkId> links_[2];
    mutable std::mutex mutex_;
    std::set<Hash32> found_;
    std::size_t last_listed_[2] = {1, 1};
};

// ---- the event logs -----------------------------------------------------------------------

struct NodeFigures {
    std::uint64_t stalls = 0;
    std::uint64_t stall_max_ms = 0;
    std::uint64_t over_budget_lines = 0;
    // The overruns the throttle held back (reported with the next line).
    std::uint64_t over_budget_held_back = 0;
    std::map<std::string, std::uint64_t> over_budget_max_us;
    std::uint64_t over_budget_above_20ms = 0;
    std::uint64_t sync_out_ok = 0;
    std::uint64_t sync_out = 0;
    std::uint64_t sync_in_ok = 0;
};

std::map<std::string, std::string> fields_of(const std::string& line) {
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string token;
    in >> token;
    while (in >> token)
        if (const auto eq = token.find('='); eq != std::string::npos)
            out[token.substr(0, eq)] = token.substr(eq + 1);
    return out;
}

std::uint64_t number(const std::map<std::string, std::string>& f, const std::string& key) {
    auto it = f.find(key);
    return it == f.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

NodeFigures read_events(const fs::path& log) {
    NodeFigures n;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const std::string kind = line.substr(0, line.find(' '));
        if (kind == "CORE_STALL") {
            const auto f = fields_of(line);
            ++n.stalls;
            n.stall_max_ms = std::max(n.stall_max_ms, number(f, "ms"));
        } else if (kind == "CORE_PROCESSOR_OVER_BUDGET") {
            const auto f = fields_of(line);
            ++n.over_budget_lines;
            n.over_budget_held_back += number(f, "held_back");
            const std::uint64_t us = number(f, "elapsed_us");
            n.over_budget_above_20ms += us > 20'000;
            auto& max = n.over_budget_max_us[f.count("hook") ? f.at("hook") : "?"];
            max = std::max(max, us);
        } else if (kind == "PN_SYNC") {
            const auto f = fields_of(line);
            const bool ok = f.count("result") && f.at("result") == "ok";
            if (f.count("dir") && f.at("dir") == "out") {
                ++n.sync_out;
                n.sync_out_ok += ok;
            } else {
                n.sync_in_ok += ok;
            }
        }
    }
    return n;
}

TEST(LoadRun, TwoPeeredNodesUnderUploadsAndCollection) {
    const std::uint64_t minutes = env_or("PELMARD_LOAD_MINUTES", 0);
    if (minutes == 0) GTEST_SKIP() << "set PELMARD_LOAD_MINUTES (scripts/load-run.sh)";
    std::optional<TempDir> temp;
    const fs::path base = e2e::run_directory("PELMARD_LOAD_DIR", temp);
    fmt::print(stderr, "load run: {} minute(s) in {}\n", minutes, base.string());

    const int port = free_tcp_port();
    Host a(base / "a", "a");
    Host b(base / "b", "b");
    ASSERT_TRUE(
        a.start(fmt::format("  [[server]]\n    type = TCPServerInterface\n    listen_ip = "
                            "127.0.0.1\n    listen_port = {}\n",
                            port)))
        << a.pelmard->stderr_text();
    ASSERT_TRUE(
        b.start(fmt::format("  [[to a]]\n    type = TCPClientInterface\n    target_host = "
                            "127.0.0.1\n    target_port = {}\n",
                            port)))
        << b.pelmard->stderr_text();
    const Host* hosts[2] = {&a, &b};

    std::vector<std::unique_ptr<Collector>> collectors;
    for (std::size_t i = 0; i < 2; ++i) {
        const fs::path dir = base / fmt::format("collector{}", i);
        fs::create_directories(dir);
        collectors.push_back(std::make_unique<Collector>(dir, hosts[i]->instance));
        ASSERT_TRUE(collectors.back()->start());
    }
    std::vector<std::unique_ptr<Uploader>> uploaders;
    for (std::size_t i = 0; i < kUploaders; ++i) {
        const fs::path dir = base / fmt::format("uploader{}", i);
        fs::create_directories(dir);
        uploaders.push_back(std::make_unique<Uploader>(dir, hosts[i % 2]->instance, 1000 + i));
        ASSERT_TRUE(uploaders.back()->start());
        std::lock_guard lock(uploaders.back()->state().mutex);
        for (const auto& c : collectors)
            uploaders.back()->state().mailboxes.push_back(c->mailbox());
    }
    // Every uploader reaches both nodes before the clock starts.
    ASSERT_TRUE(wait_until(
        [&] {
            bool all = true;
            for (auto& u : uploaders)
                for (std::size_t n = 0; n < 2; ++n)
                    all = u->open_lanes(n, *hosts[n]) && all;
            if (!all) std::this_thread::sleep_for(1s);
            return all;
        },
        90s));
    for (auto& u : uploaders) {
        std::lock_guard lock(u->state().mutex);
        u->state().running = true;
    }

    std::atomic<bool> collecting{true};
    std::vector<std::thread> collecting_threads;
    for (auto& c : collectors)
        collecting_threads.emplace_back([&, c = c.get()] {
            while (collecting.load()) {
                const auto next = Clock::now() + kCollectEvery;
                for (std::size_t n = 0; n < 2; ++n)
                    (void)c->collect(n, *hosts[n]);
                while (collecting.load() && Clock::now() < next)
                    std::this_thread::sleep_for(100ms);
            }
        });

    const auto started = Clock::now();
    const auto end = started + std::chrono::minutes(minutes);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(5s);
        // A lane whose link closed gets a new one.
        for (auto& u : uploaders)
            for (std::size_t n = 0; n < 2; ++n)
                (void)u->open_lanes(n, *hosts[n]);
    }
    for (auto& u : uploaders) {
        std::lock_guard lock(u->state().mutex);
        u->state().running = false;
    }
    // What is under way is proven or lost.
    (void)wait_until(
        [&] {
            return std::all_of(uploaders.begin(), uploaders.end(), [](auto& u) {
                std::lock_guard lock(u->state().mutex);
                return std::none_of(u->state().lanes.begin(), u->state().lanes.end(),
                                    [](const auto& l) { return l.second.busy; });
            });
        },
        120s);
    // The collectors go on until both nodes list nothing for either of them twice in a row
    // (a sync may still be moving a message from one node to the other).
    std::size_t empty_rounds = 0;
    (void)wait_until(
        [&] {
            std::this_thread::sleep_for(kCollectEvery);
            const bool empty = std::all_of(collectors.begin(), collectors.end(),
                                           [](auto& c) { return c->last_listed() == 0; });
            empty_rounds = empty ? empty_rounds + 1 : 0;
            return empty_rounds >= 2;
        },
        300s);
    collecting = false;
    for (auto& t : collecting_threads)
        t.join();
    a.stop();
    b.stop();

    std::set<Hash32> found;
    for (const auto& c : collectors) {
        const auto f = c->found();
        found.insert(f.begin(), f.end());
    }
    std::uint64_t sent = 0, proven = 0, lost = 0, proven_not_found = 0, packets = 0;
    std::vector<double> proofs;
    for (auto& u : uploaders) {
        std::lock_guard lock(u->state().mutex);
        for (const auto& up : u->state().uploads) {
            ++sent;
            lost += up.lost;
            if (!up.proof_ms) continue;
            ++proven;
            if (!found.contains(up.id)) ++proven_not_found;
            if (up.packet) {
                ++packets;
                proofs.push_back(*up.proof_ms);
            }
        }
    }
    const NodeFigures fa = read_events(a.events_log());
    const NodeFigures fb = read_events(b.events_log());
    std::string report = fmt::format(
        "load run, {} min: {} uploads sent, {} proven ({} packets), {} lost on the way, {} found "
        "by the collectors, {} proven and not found\n"
        "packet proof: p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms\n",
        minutes, sent, proven, packets, lost, found.size(), proven_not_found,
        percentile(proofs, 0.5), percentile(proofs, 0.99),
        proofs.empty() ? 0.0 : *std::max_element(proofs.begin(), proofs.end()));
    for (const auto& [label, f] : {std::pair{"A", fa}, std::pair{"B", fb}}) {
        std::string budget;
        for (const auto& [hook, max] : f.over_budget_max_us)
            budget += fmt::format(" {} max {:.1f} ms;", hook, static_cast<double>(max) / 1000);
        report += fmt::format(
            "node {}: CORE_STALL {} (max {} ms); CORE_PROCESSOR_OVER_BUDGET {} line(s) and {} "
            "held back, {} above 20 ms;{} sync rounds out ok {} of {}, in ok {}\n",
            label, f.stalls, f.stall_max_ms, f.over_budget_lines, f.over_budget_held_back,
            f.over_budget_above_20ms, budget, f.sync_out_ok, f.sync_out, f.sync_in_ok);
    }
    fmt::print(stderr, "{}", report);
    std::ofstream(base / "report.txt") << report;
    EXPECT_EQ(proven_not_found, 0u);
    EXPECT_GT(proven, 0u);
}

}  // namespace
}  // namespace pelmard::test::load_run
