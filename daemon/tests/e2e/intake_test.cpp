// The intake of a running pelmard behind tessad, loaded from outside by raw uploaders:
//
// - IntakeKill: uploads go on, as packets and as resources (now and then one too large for a
//   download answer, which a sender must split into segments), while the daemon, with the
//   example configuration's sync limit, is killed with SIGKILL at random moments (every other
//   time just as a resource upload was proven) and started again; then, with the store's
//   directory taken away, uploads get no proof and the daemon goes on. After the last start
//   every upload that was proven is listed and fetched byte for byte, over as many requests
//   as that takes, and no split upload was proven or kept. PELMARD_KILL_ROUNDS (default 20)
//   and PELMARD_KILL_SEED make it longer or replay it.
// - IntakeRate: 64 uploads in flight (8 clients with 8 links each) send 5,000 packet uploads
//   (PELMARD_INTAKE_MESSAGES), each proven in the end however slowly a busy host proves them;
//   the rate is printed beside that of SHA-256 and one durable file write per message, one at
//   a time, on the same disk. A figure, not an assertion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "core/src/crypto/sha256.hpp"
#include "daemon/tests/process/client_driver.hpp"
#include "daemon/tests/process/daemon_process.hpp"
#include "daemon/tests/process/upload_client.hpp"
#include "std/src/storage/file_routines.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

namespace pelmard::test {
namespace {

using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::DestinationHash;
using vorlane_core::Hash32;
using vorlane_core::LinkId;
using Clock = std::chrono::steady_clock;

// A stamp-free message of `size` bytes of `umbel_data` for `mailbox`, told apart by `n`.
Bytes message_for(const DestinationHash& mailbox, std::size_t size, std::uint64_t n) {
    Bytes d(size);
    std::mt19937_64 fill(n);
    for (auto& b : d)
        b = static_cast<std::uint8_t>(fill());
    std::copy(mailbox.bytes.begin(), mailbox.bytes.end(), d.begin());
    return d;
}

Bytes upload_of(ByteView umbel_data) {
    return vorlane_umbel::encode_upload(umbel_data, {}, 1'800'000'000.0);
}

Hash32 id_of(ByteView umbel_data) {
    return vorlane_umbel::transient_id(umbel_data).bytes;
}

// The running node's identity and propagation destination.
struct Node {
    vorlane_core::Identity identity;
    DestinationHash propagation;
};
std::optional<Node> node_of(const World& w) {
    auto identity = identity_in(w.config_dir / "identity");
    if (!identity) return std::nullopt;
    return Node{*identity, propagation_hash_of(*identity)};
}

// Lines of `log` that hold `what`.
std::size_t lines_with(const std::string& log, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        ++n;
    return n;
}

// Everything the node holds for `who`'s mailbox, fetched over a link of `c`: message id to the
// message's data as the node hands it out. An answer holds what one resource segment carries,
// a list too: a round lists, fetches the listed a few at a time and deletes what came, and
// the rounds go on until the list is empty.
std::optional<std::map<Hash32, Bytes>> fetch_mailbox(UploadClient& c, const Node& node,
                                                     const vorlane_core::Identity& who) {
    auto links = c.open_links(node.propagation, node.identity, 1);
    if (!links) return std::nullopt;
    const LinkId link = links->front();
    const auto get = [&](const vorlane_umbel::GetRequest& request) {
        return c.get(link, who, vorlane_umbel::encode_get_request(request), 60s);
    };
    std::map<Hash32, Bytes> out;
    for (;;) {
        const auto list = get({});
        if (!list) return std::nullopt;
        auto ids = vorlane_umbel::decode_get_list_reply(*list);
        if (!ids || !std::holds_alternative<std::vector<vorlane_umbel::TransientId>>(*ids))
            return std::nullopt;
        const auto& listed = std::get<std::vector<vorlane_umbel::TransientId>>(*ids);
        if (listed.empty()) break;
        for (std::size_t at = 0; at < listed.size(); at += 64) {
            const auto end =
                listed.begin() + static_cast<std::ptrdiff_t>(std::min(at + 64, listed.size()));
            for (;;) {
                // The node answers within its budget: what did not fit is asked for again.
                vorlane_umbel::GetRequest request;
                request.wants.emplace();
                for (auto id = listed.begin() + static_cast<std::ptrdiff_t>(at); id != end; ++id)
                    if (!out.contains(id->bytes)) request.wants->push_back(*id);
                if (request.wants->empty()) break;
                const auto reply = get(request);
                if (!reply) return std::nullopt;
                auto fetched = vorlane_umbel::decode_get_fetch_reply(*reply);
                if (!fetched || !std::holds_alternative<std::vector<Bytes>>(*fetched))
                    return std::nullopt;
                std::size_t added = 0;
                for (auto& data : std::get<std::vector<Bytes>>(*fetched))
                    added += out.emplace(id_of(data), std::move(data)).second;
                if (added == 0) return std::nullopt;
            }
        }
        vorlane_umbel::GetRequest purge;
        purge.haves = listed;
        if (!get(purge)) return std::nullopt;
    }
    c.close_links(*links);
    return out;
}

TEST(IntakeKill, EveryProvenUploadIsListedAndFetchedAfterKillsAndAFailingDisk) {
    const std::uint64_t rounds = std::max<std::uint64_t>(env_or("PELMARD_KILL_ROUNDS", 20), 1);
    const std::uint64_t seed = env_or("PELMARD_KILL_SEED", 20'261'216);
    SCOPED_TRACE(fmt::format("PELMARD_KILL_SEED={} PELMARD_KILL_ROUNDS={}", seed, rounds));
    std::mt19937_64 rng(seed);

    World w;
    auto tessad = w.start_tessad();
    // The example configuration's sync limit: a download answer is then bounded by what one
    // resource segment carries, not by the node's budget.
    const auto start_pelmard = [&] { return w.start_pelmard({"--sync-limit-kb", "10240"}); };
    auto pelmard = start_pelmard();
    ASSERT_TRUE(wait_ready(*pelmard)) << pelmard->stderr_text();
    const auto node = node_of(w);
    ASSERT_TRUE(node.has_value());
    const auto recipient = vorlane_core::Identity::create();
    const DestinationHash mailbox = delivery_hash_of(recipient);

    // A new client for each start of the node: a client that asked for a path to it less than
    // 20 s ago does not ask again, and would wait for the node's first announce.
    std::unique_ptr<UploadClient> client;
    std::size_t clients = 0;
    const auto fresh_client = [&] {
        client.reset();
        client = std::make_unique<UploadClient>(
            fs::path(w.root.path()) / fmt::format("client{}", clients++), w.instance);
        return client->start();
    };
    std::vector<Bytes> sent;
    std::map<Hash32, Bytes> proven;
    std::size_t resources_proven = 0;
    // Uploads a sender must split into resource segments: no download answer could carry their
    // message, so the node must refuse them rather than prove them.
    constexpr std::size_t kSplitSize = 1'100'000;
    std::size_t split_sent = 0, split_proven = 0;
    const auto take_proven = [&] {
        for (std::uint64_t tag : client->take_proven()) {
            if (sent[tag].size() == kSplitSize) {
                ++split_proven;
                continue;
            }
            // Too large for one packet, so sent as a resource.
            if (sent[tag].size() >= 600) ++resources_proven;
            proven.emplace(id_of(sent[tag]), sent[tag]);
        }
    };
    const auto send_on = [&](const LinkId& link, std::size_t size) {
        split_sent += size == kSplitSize;
        sent.push_back(message_for(mailbox, size, rng()));
        client->send(link, upload_of(sent.back()), sent.size() - 1);
    };
    // Keeps every link busy for `how_long`. With `until_resource_proven`, it ends at the first
    // resource proven after that: the moment a node that proved before storing would lose one.
    const auto upload_for = [&](const std::vector<LinkId>& links,
                                std::chrono::milliseconds how_long,
                                bool until_resource_proven = false) {
        const auto until = Clock::now() + how_long;
        for (const auto give_up = until + 10s; Clock::now() < give_up;) {
            // Small messages go as packets, larger ones as resources, and every 25th upload
            // is one a sender must split.
            for (const auto& link : links)
                if (!client->busy(link) && !client->closed(link))
                    send_on(link, sent.size() % 25 == 24 ? kSplitSize
                                  : rng() % 3 == 0       ? 600 + rng() % 3000
                                                         : 150 + rng() % 200);
            client->wait_for_change(until_resource_proven ? 1ms : 20ms);
            const std::size_t resources_before = resources_proven;
            take_proven();
            if (Clock::now() < until) continue;
            if (!until_resource_proven || resources_proven > resources_before) return;
        }
    };
    const auto start_and_link = [&](bool restart) -> std::optional<std::vector<LinkId>> {
        if (restart) {
            pelmard = start_pelmard();
            if (!wait_ready(*pelmard)) return std::nullopt;
        }
        if (!fresh_client()) return std::nullopt;
        return client->open_links(node->propagation, node->identity, 8);
    };

    for (std::uint64_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const auto links = start_and_link(round > 0);
        ASSERT_TRUE(links.has_value()) << pelmard->stderr_text();
        upload_for(*links, std::chrono::milliseconds(200 + rng() % 1000), round % 2 == 1);
        pelmard->kill();
        take_proven();
    }
    EXPECT_GE(proven.size(), rounds) << sent.size() << " sent";
    EXPECT_GE(resources_proven, 1u);

    // A disk that fails: no proof, nothing indexed, and the daemon goes on once it works again.
    auto links = start_and_link(true);
    ASSERT_TRUE(links.has_value()) << pelmard->stderr_text();
    const fs::path store = w.config_dir / "storage" / "messagestore";
    fs::rename(store, store.string() + ".away");
    const std::size_t failing_from = sent.size();
    for (const auto& link : *links)
        send_on(link, 200);
    // The messages whose writes failed, by the file names the daemon's warnings give.
    std::vector<Hash32> failed;
    const auto failures = [&] {
        failed.clear();
        const std::string log = pelmard->stderr_text();
        for (std::size_t tag = failing_from; tag < sent.size(); ++tag) {
            const Hash32 id = id_of(sent[tag]);
            const std::string line =
                "cannot write message file " + (store / vorlane_core::to_hex(id)).string();
            if (log.find(line) != std::string::npos) failed.push_back(id);
        }
        return failed.size();
    };
    EXPECT_TRUE(wait_until([&] { return failures() == links->size(); }, 20s))
        << pelmard->stderr_text();
    fs::rename(store.string() + ".away", store);
    ASSERT_FALSE(failed.empty());
    take_proven();
    for (const Hash32& id : failed)
        EXPECT_FALSE(proven.contains(id)) << "proven while the disk failed";
    // New links: the failed uploads hold the old ones until their senders give up.
    client->close_links(*links);
    links = client->open_links(node->propagation, node->identity, 4);
    ASSERT_TRUE(links.has_value());
    const std::size_t before = proven.size();
    upload_for(*links, 500ms);
    const auto busy = [&] {
        return std::any_of(links->begin(), links->end(),
                           [&](const auto& l) { return client->busy(l) && !client->closed(l); });
    };
    for (const auto give_up = Clock::now() + 60s; busy() && Clock::now() < give_up;) {
        client->wait_for_change(100ms);
        take_proven();
    }
    EXPECT_GT(proven.size(), before) << "the daemon took nothing after the disk came back";
    pelmard->kill();

    // After the last start: every proven upload is there, byte for byte; nothing sent while
    // the disk failed is.
    pelmard = start_pelmard();
    ASSERT_TRUE(wait_ready(*pelmard)) << pelmard->stderr_text();
    ASSERT_TRUE(fresh_client());
    const auto held = fetch_mailbox(*client, *node, recipient);
    ASSERT_TRUE(held.has_value()) << pelmard->stderr_text();
    std::size_t lost = 0;
    for (const auto& [id, data] : proven) {
        auto it = held->find(id);
        if (it == held->end() || it->second != data) ++lost;
    }
    EXPECT_EQ(lost, 0u) << "of " << proven.size() << " proven (" << resources_proven
                        << " resources), " << sent.size() << " sent";
    for (const Hash32& id : failed)
        EXPECT_FALSE(held->contains(id));
    EXPECT_GT(split_sent, 0u);
    EXPECT_EQ(split_proven, 0u);
    for (const Bytes& message : sent)
        if (message.size() == kSplitSize) {
            EXPECT_FALSE(held->contains(id_of(message)));
        }
    fmt::print(
        "intake kill: {} rounds, {} sent, {} proven ({} resources), {} held, {} lost; {} split "
        "uploads, {} proven\n",
        rounds, sent.size(), proven.size(), resources_proven, held->size(), lost, split_sent,
        split_proven);
    pelmard->kill();
}

// SHA-256 and one durable write of a 400-byte file, one at a time, per second.
double one_durable_write_per_message(const fs::path& dir, std::size_t count) {
    const Bytes data(400, 0x5a);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        const auto digest = vorlane_core::crypto::sha256(data);
        const fs::path path = dir / fmt::format("{}_{}", vorlane_core::to_hex(digest), i);
        if (!vorlane_std::replace_file(path, data, vorlane_std::kPrivateFileMode)) return 0;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(count) / secs;
}

TEST(IntakeRate, SixtyFourUploadsInFlightAgainstOneDurableWriteAtATime) {
    const std::uint64_t total = env_or("PELMARD_INTAKE_MESSAGES", 5'000);
    constexpr std::size_t kClients = 8, kLinks = 8;
    // No proof for this long: the node has stopped proving uploads.
    constexpr auto kNoProgress = 30s;
    World w;
    auto tessad = w.start_tessad();
    auto pelmard = w.start_pelmard();
    ASSERT_TRUE(wait_ready(*pelmard)) << pelmard->stderr_text();
    const auto node = node_of(w);
    ASSERT_TRUE(node.has_value());
    const DestinationHash mailbox = delivery_hash_of(vorlane_core::Identity::create());

    std::vector<std::unique_ptr<UploadClient>> clients;
    std::vector<std::vector<LinkId>> links;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<UploadClient>(
            fs::path(w.root.path()) / fmt::format("client{}", i), w.instance));
        ASSERT_TRUE(clients.back()->start());
        // Every upload waits for its proof, however late: a link freed by a receipt that
        // expired while the node still had the upload queued would carry another, and a busy
        // host would then be sent more than it proves, each proof coming too late to count.
        clients.back()->wait_for_proofs(kNoProgress);
        auto opened = clients.back()->open_links(node->propagation, node->identity, kLinks);
        ASSERT_TRUE(opened.has_value());
        links.push_back(*opened);
    }
    const std::size_t log_before = pelmard->stderr_text().size();

    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> proven{0};
    const auto start = Clock::now();
    // The uploads go on for as long as proofs keep coming: a busy host proves them more
    // slowly, and only a node that stops proving them is given up on (or one still short of
    // the total as the suite's time limit of 400 s nears, so that the failure is reported).
    const auto last_call = start + 330s;
    std::atomic<Clock::rep> last_proof{start.time_since_epoch().count()};
    const auto progressing = [&] {
        const auto now = Clock::now();
        return now < last_call &&
               now - Clock::time_point(Clock::duration(last_proof.load())) < kNoProgress;
    };
    std::vector<std::thread> drivers;
    for (std::size_t i = 0; i < kClients; ++i)
        drivers.emplace_back([&, i] {
            UploadClient& c = *clients[i];
            // An upload lost on the way (a frame dropped under load) frees its link once its
            // sender gives up on it; a new one takes its place.
            while (proven.load() < total && progressing()) {
                for (const auto& link : links[i]) {
                    if (c.busy(link) || c.closed(link)) continue;
                    const std::uint64_t n = next.fetch_add(1);
                    // 400 bytes stored: the message and its stamp.
                    c.send(link, upload_of(message_for(mailbox, 368, n)), n);
                }
                c.wait_for_change(5ms);
                if (const std::size_t got = c.take_proven().size(); got > 0) {
                    proven += got;
                    last_proof = Clock::now().time_since_epoch().count();
                }
            }
        });
    for (auto& t : drivers)
        t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_GE(proven.load(), total) << next.load() << " sent in " << secs << " s\n"
                                    <<
        [&] {
            std::string out;
            for (const auto& c : clients)
                out += c->outcomes() + "\n";
            return out;
        }() << pelmard->stderr_text();
    const std::string log = pelmard->stderr_text().substr(log_before);

    vorlane_std::test::TempDir floor_dir;
    const double floor_a = one_durable_write_per_message(floor_dir.path(), 300);
    const double rate = static_cast<double>(proven.load()) / secs;
    fmt::print(
        "intake rate: {} packet uploads, {} in flight, {:.0f}/s; SHA-256 + one durable write "
        "per message {:.0f}/s; ratio {:.2f}; CORE_PROCESSOR_OVER_BUDGET lines meanwhile: {}\n",
        total, kClients * kLinks, rate, floor_a, rate / floor_a,
        lines_with(log, "CORE_PROCESSOR_OVER_BUDGET"));
    pelmard->kill();
}

}  // namespace
}  // namespace pelmard::test
