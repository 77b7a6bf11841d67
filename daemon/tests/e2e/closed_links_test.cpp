// What a propagation node keeps of the links it closes itself, on real processes: node A (a
// tessad and a pelmard) and a raw client joined to A's shared instance. The client makes A close
// link after link while A holds state for it, by sending, on a link to A's propagation
// destination, a plain packet in the form peers sync in (a payload of two messages), which A
// answers by closing the link. Whatever A held for such a link has to be let go of with it:
//
//   - an inbound sync slot: three links that offered (a fresh identity each, "/offer" answered
//     true) and started a transfer are closed so; a fourth identity's offer must then be
//     answered true, not Throttled (A allows 3 inbound syncs);
//   - the room a split (two-segment) transfer holds against A's 64 MiB cap for the transfers it
//     gathers: 70 links of a static peer of A each start a 1.1 MB transfer and are closed so.
//     Then a split transfer on a fresh link of that peer, and a 2-segment sync from node B, a
//     second host on TCP over loopback that autopeered A, must still be taken and stored. The
//     static peer's offers are never throttled for want of slots, so that the cap alone stands
//     between its transfer and A. The largest upload a client may send (1,048,532 bytes) goes
//     in one segment, so it never meets the cap; it is sent beside them, and must be proven;
//   - an answer waiting with A's preparation thread: forty links keep fetching 900 kB messages
//     and refuse the answers, and meanwhile five links each ask for such a message and are
//     closed so, while their answers wait. A's log must show no answer built for a link that
//     had gone ("invalid resource request").
//
// Runs only when PELMARD_CLOSED_LINKS is set (about 30 s; 90 s when it fails); the run's files
// stay in PELMARD_CLOSED_LINKS_DIR when that names a directory.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/tests/e2e/node_host.hpp"
#include "daemon/tests/e2e/pelmard_watch.hpp"
#include "daemon/tests/process/client_driver.hpp"
#include "daemon/tests/process/daemon_process.hpp"
#include "daemon/tests/process/upload_client.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

namespace pelmard::test::closed_links {
namespace {

using vorlane_core::Bytes;
using vorlane_core::DestinationHash;
using vorlane_core::Hash32;
using vorlane_core::Identity;
using vorlane_core::LinkId;
using vorlane_umbel::TransientId;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlotLinks = 3;
constexpr std::size_t kSplitLinks = 70;
constexpr std::size_t kLinksAtOnce = 10;
// Past one segment (1,048,575 bytes), so sent in two.
constexpr std::size_t kSplitSize = 1'100'000;
// The largest message a download answer carries, with its stamp; its upload adds 16 bytes.
constexpr std::size_t kLargestMessage = 1'048'516;
constexpr std::size_t kSyncMessage = 600'000;
constexpr std::size_t kAnswerSize = 900'000;
constexpr std::size_t kAnswerMessages = 3;
// A link has one answer at a time with the preparation thread, so it is kept busy by many
// links, each asking again as soon as its last answer was refused; a closing link's answer
// waits behind theirs.
constexpr std::size_t kFloodLinks = 40;
constexpr auto kFloodFor = 4s;
constexpr std::size_t kWaitingLinks = 5;
constexpr auto kFirstWaiting = 1s;
constexpr auto kWaitingEvery = 500ms;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using e2e::cpu_of;
using e2e::free_tcp_port;
using e2e::lines_with;
using e2e::warnings_in;
using e2e::whole_lines_of;

Bytes random_bytes(std::size_t n, std::mt19937_64& rng) {
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

Hash32 random_id(std::mt19937_64& rng) {
    Hash32 id;
    for (auto& x : id)
        x = static_cast<std::uint8_t>(rng());
    return id;
}

// A message as a store keeps it and a peer syncs it: stamp-free umbel data and a zero stamp.
Bytes stamped(const DestinationHash& mailbox, std::size_t size, std::mt19937_64& rng) {
    Bytes m = e2e::umbel_data_for(mailbox, size - vorlane_umbel::kPropagationStampSize, rng);
    m.resize(size);
    return m;
}

Hash32 id_of(const Bytes& message) {
    return vorlane_umbel::transient_id(vorlane_core::ByteView(message).first(
                                           message.size() - vorlane_umbel::kPropagationStampSize))
        .bytes;
}

// The packet A closes a link for: a sync payload of two small messages, sent as a plain link
// packet rather than as a transfer after an offer.
Bytes peer_sync_packet(const DestinationHash& mailbox, std::mt19937_64& rng) {
    const std::vector<Bytes> messages{stamped(mailbox, 150, rng), stamped(mailbox, 150, rng)};
    return vorlane_umbel::encode_sync_payload(wall_seconds(), messages);
}

// "/offer" of `ids` as `who` on `link` (A asks no peering key), and A's answer as text.
std::string offer(UploadClient& client, const LinkId& link, const Identity& who,
                  const std::vector<Hash32>& ids) {
    std::vector<TransientId> offered;
    for (const auto& id : ids)
        offered.emplace_back(id);
    const auto reply =
        client.ask(link, &who, "/offer", vorlane_umbel::encode_offer_request({}, offered), 30s);
    if (!reply) return "no answer";
    const auto r = vorlane_umbel::decode_offer_response(*reply);
    if (!r) return "unreadable";
    if (const auto* b = std::get_if<bool>(&*r)) return *b ? "true" : "false";
    if (const auto* wanted = std::get_if<std::vector<TransientId>>(&*r))
        return fmt::format("{} wanted", wanted->size());
    const auto code = std::get<vorlane_umbel::ReplyCode>(*r);
    return fmt::format("{} (0x{:02x})", vorlane_umbel::debug_string(code),
                       static_cast<unsigned>(code));
}

// A "/get" that wants the message `id` and names none as had, so that nothing is deleted.
Bytes fetch_of(const Hash32& id) {
    vorlane_umbel::GetRequest request;
    request.wants = std::vector<TransientId>{TransientId(id)};
    return vorlane_umbel::encode_get_request(request);
}

// Whether `who` is listed every one of `ids` on `link`.
bool lists_all(UploadClient& client, const LinkId& link, const Identity& who,
               const std::vector<Hash32>& ids) {
    const auto reply = client.get(link, who, vorlane_umbel::encode_get_request({}), 30s);
    if (!reply) return false;
    const auto list = vorlane_umbel::decode_get_list_reply(*reply);
    if (!list || !std::holds_alternative<std::vector<TransientId>>(*list)) return false;
    const auto& listed = std::get<std::vector<TransientId>>(*list);
    return std::all_of(ids.begin(), ids.end(), [&](const Hash32& id) {
        return std::any_of(listed.begin(), listed.end(),
                           [&](const TransientId& l) { return l.bytes == id; });
    });
}

bool all_closed(UploadClient& client, const std::vector<LinkId>& links,
                std::chrono::milliseconds bound) {
    return wait_until(
        [&] {
            client.wait_for_change(100ms);
            return std::all_of(links.begin(), links.end(),
                               [&](const LinkId& l) { return client.closed(l); });
        },
        bound);
}

// Sends `body` on `link` and waits for its fate: whether A proved it, and when.
struct Upload {
    bool proven = false;
    double ms = 0;
    std::optional<std::uint32_t> segments;
};
Upload send_and_wait(UploadClient& client, const LinkId& link, const Bytes& body,
                     std::chrono::milliseconds bound) {
    constexpr std::uint64_t kTag = 1'000'000;
    const auto start = Clock::now();
    Upload u;
    if (!client.send(link, body, kTag)) return u;
    (void)wait_until(
        [&] {
            client.wait_for_change(100ms);
            return !client.busy(link);
        },
        bound);
    const auto proven = client.take_proven();
    u.proven = std::find(proven.begin(), proven.end(), kTag) != proven.end();
    u.ms = seconds_since(start) * 1000;
    u.segments = client.segments_sent(link);
    return u;
}

// The remote-management client run against `host` with its own identity; its output.
std::string manage(const e2e::Host& host, const std::vector<std::string>& args) {
    std::vector<std::string> argv{PELMARD_BIN,  "--config",    host.config_dir.string(),
                                  "--instance", host.instance, "--timeout",
                                  "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, {{"HOME", host.dir.string()}}, (host.dir / "manage.err").string());
    std::string out;
    while (auto line = c.read_line(60s))
        out += *line + "\n";
    (void)c.wait_exit(60s);
    return out + c.stderr_text();
}

TEST(ClosedLinks, WhatANodeHeldForALinkItClosedIsLetGo) {
    if (env_or("PELMARD_CLOSED_LINKS", 0) == 0) GTEST_SKIP() << "set PELMARD_CLOSED_LINKS=1";
    std::optional<TempDir> temp;
    const fs::path base = e2e::run_directory("PELMARD_CLOSED_LINKS_DIR", temp);
    for (const char* kept : {"a", "b", "client", "b-client", "flooder"})
        fs::remove_all(base / kept);
    std::mt19937_64 rng(std::random_device{}());
    std::vector<std::string> report;

    // B serves the TCP interface, so that A, started next, joins it at once (a client that
    // finds no server waits longer and longer before it tries again).
    const int port = free_tcp_port();
    const std::string limits[] = {"--transfer-limit-kb", "1000", "--sync-limit-kb", "10240"};
    e2e::Host b(base / "b", "b");
    b.pelmard_args.assign(std::begin(limits), std::end(limits));
    ASSERT_TRUE(
        b.start(fmt::format("  [[server]]\n    type = TCPServerInterface\n    listen_ip = "
                            "127.0.0.1\n    listen_port = {}\n",
                            port)))
        << (b.pelmard ? b.pelmard->stderr_text() : "");
    const Identity peer = Identity::create();
    e2e::Host a(base / "a", "a");
    a.pelmard_args.assign(std::begin(limits), std::end(limits));
    // A peers with none by itself, so that no sync of its own runs beside what is measured;
    // B peers with A on A's announces, sent every 30 s after the first.
    a.pelmard_args.insert(a.pelmard_args.end(),
                          {"--max-inbound-syncs", "3", "--autopeer", "false", "--static-peers",
                           propagation_hash_of(peer).hex(), "--announce-interval-secs", "30"});
    ASSERT_TRUE(
        a.start(fmt::format("  [[to b]]\n    type = TCPClientInterface\n    target_host = "
                            "127.0.0.1\n    target_port = {}\n",
                            port)))
        << (a.pelmard ? a.pelmard->stderr_text() : "");

    UploadClient client(base / "client", a.instance);
    ASSERT_TRUE(client.start());
    const auto open = [&](std::size_t n) {
        auto links = client.open_links(a.propagation, a.identity, n, 60s);
        if (!links) throw std::runtime_error("links to A did not come up");
        return *links;
    };
    const Identity r1 = Identity::create();
    const DestinationHash r1_mailbox = delivery_hash_of(r1);

    // R1's messages, fetched while links close in the last phase.
    std::vector<Hash32> large;
    {
        const auto links = open(kAnswerMessages);
        for (std::size_t i = 0; i < kAnswerMessages; ++i) {
            const Bytes data = e2e::umbel_data_for(r1_mailbox, kAnswerSize, rng);
            large.push_back(vorlane_umbel::transient_id(data).bytes);
            ASSERT_TRUE(
                client.send(links[i], vorlane_umbel::encode_upload(data, {}, wall_seconds()), i));
        }
        std::size_t proven = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                client.wait_for_change(100ms);
                proven += client.take_proven().size();
                return proven == kAnswerMessages;
            },
            60s))
            << client.outcomes();
        client.close_links(links);
    }

    // ---- inbound sync slots ----
    {
        const auto links = open(kSlotLinks);
        for (const auto& link : links) {
            ASSERT_EQ(offer(client, link, Identity::create(), {random_id(rng)}), "true");
            // Large enough to be under way still when the packet after it closes the link.
            ASSERT_TRUE(client.send(link, random_bytes(1'000'000, rng), 0));
            ASSERT_TRUE(client.send_packet(link, peer_sync_packet(r1_mailbox, rng)));
        }
        ASSERT_TRUE(all_closed(client, links, 30s)) << client.outcomes();
    }
    const auto fourth = open(1);
    const std::string fourth_offer =
        offer(client, fourth.front(), Identity::create(), {random_id(rng)});
    client.close_links(fourth);
    EXPECT_EQ(fourth_offer, "true") << "a slot of a closed link stayed taken";
    report.push_back(fmt::format("/offer after {} validated links closed while receiving: {}",
                                 kSlotLinks, fourth_offer));

    // ---- the split cap ----
    const std::size_t log_before_split = whole_lines_of(a.pelmard_log()).size();
    const Bytes split_body = random_bytes(kSplitSize, rng);
    std::size_t not_offered = 0;
    const auto split_start = Clock::now();
    for (std::size_t sent = 0; sent < kSplitLinks; sent += kLinksAtOnce) {
        const auto links = open(std::min(kLinksAtOnce, kSplitLinks - sent));
        for (const auto& link : links) {
            not_offered += offer(client, link, peer, {random_id(rng)}) != "true";
            ASSERT_TRUE(client.send(link, split_body, 0));
            ASSERT_TRUE(client.send_packet(link, peer_sync_packet(r1_mailbox, rng)));
        }
        ASSERT_TRUE(all_closed(client, links, 30s)) << client.outcomes();
    }
    const double split_s = seconds_since(split_start);
    const std::size_t refused_for_room =
        lines_with(whole_lines_of(a.pelmard_log()).substr(log_before_split),
                   "split transfers being gathered leave room");
    report.push_back(fmt::format(
        "{} links each closed by A with a {}-byte transfer under way, {} at a time: {:.1f} s; "
        "offers not answered true: {}; first segments A refused for want of room: {}",
        kSplitLinks, kSplitSize, kLinksAtOnce, split_s, not_offered, refused_for_room));

    const Bytes largest_body = vorlane_umbel::encode_upload(
        e2e::umbel_data_for(r1_mailbox, kLargestMessage - vorlane_umbel::kPropagationStampSize,
                            rng),
        {}, wall_seconds());
    const auto largest = send_and_wait(client, open(1).front(), largest_body, 60s);
    EXPECT_TRUE(largest.proven) << client.outcomes();
    report.push_back(fmt::format("largest client upload ({} bytes, {} segment(s)): {} in {:.0f} ms",
                                 largest_body.size(), largest.segments.value_or(0),
                                 largest.proven ? "proven" : "NOT proven", largest.ms));

    // The static peer's split transfer: two messages for a mailbox of its own.
    const Identity p_owner = Identity::create();
    const std::vector<Bytes> p_messages{stamped(delivery_hash_of(p_owner), kSplitSize / 2, rng),
                                        stamped(delivery_hash_of(p_owner), kSplitSize / 2, rng)};
    const std::vector<Hash32> p_ids{id_of(p_messages[0]), id_of(p_messages[1])};
    const LinkId p_link = open(1).front();
    ASSERT_EQ(offer(client, p_link, peer, p_ids), "true");
    const auto split = send_and_wait(
        client, p_link, vorlane_umbel::encode_sync_payload(wall_seconds(), p_messages), 60s);
    EXPECT_TRUE(split.proven) << client.outcomes();
    EXPECT_EQ(split.segments, std::optional<std::uint32_t>(2));
    const bool p_stored = split.proven && lists_all(client, open(1).front(), p_owner, p_ids);
    EXPECT_TRUE(p_stored);
    report.push_back(fmt::format(
        "a static peer's split transfer on a fresh link ({} segment(s)): {} in {:.0f} ms, "
        "messages {}",
        split.segments.value_or(0), split.proven ? "proven" : "NOT proven", split.ms,
        p_stored ? "stored" : "NOT stored"));

    // B's sync to A: two messages B was sent, for a mailbox on B's side.
    const Identity b_owner = Identity::create();
    std::vector<Hash32> b_ids;
    {
        UploadClient uploader(base / "b-client", b.instance);
        ASSERT_TRUE(uploader.start());
        const auto links = uploader.open_links(b.propagation, b.identity, 2, 60s);
        ASSERT_TRUE(links);
        for (std::size_t i = 0; i < 2; ++i) {
            const Bytes data = e2e::umbel_data_for(delivery_hash_of(b_owner), kSyncMessage, rng);
            b_ids.push_back(vorlane_umbel::transient_id(data).bytes);
            ASSERT_TRUE(uploader.send((*links)[i],
                                      vorlane_umbel::encode_upload(data, {}, wall_seconds()), i));
        }
        std::size_t proven = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                uploader.wait_for_change(100ms);
                proven += uploader.take_proven().size();
                return proven == 2;
            },
            60s))
            << uploader.outcomes();
    }
    const std::string a_hash = a.propagation.hex();
    ASSERT_TRUE(e2e::poll_until(
        [&] { return manage(b, {"--peers"}).find("<" + a_hash + ">") != std::string::npos; }, 90s,
        1000ms))
        << "B did not peer with A";
    const auto sync_start = Clock::now();
    const std::string sync_out = manage(b, {"--sync", a_hash});
    EXPECT_NE(sync_out.find("Sync requested for peer <" + a_hash + ">"), std::string::npos)
        << sync_out;
    const LinkId list_link = open(1).front();
    const bool synced =
        e2e::poll_until([&] { return lists_all(client, list_link, b_owner, b_ids); }, 60s, 500ms);
    const double sync_s = seconds_since(sync_start);
    EXPECT_TRUE(synced) << "B's sync did not bring A both messages\n"
                        << whole_lines_of(b.pelmard_log());
    // Both in one transfer, which is past one segment: A's event log has the round.
    std::smatch round;
    const std::regex b_round("PN_SYNC .*bytes=([0-9]+) dir=in peer=" + b.propagation.hex() +
                             " .*transferred=([0-9]+)");
    const bool one_transfer =
        synced && e2e::poll_until(
                      [&] {
                          const std::string events = read_file(a.events_log().string());
                          return std::regex_search(events, round, b_round) && round[2] == "2";
                      },
                      10s, 200ms);
    EXPECT_TRUE(one_transfer) << read_file(a.events_log().string());
    report.push_back(fmt::format(
        "B's sync of 2 x {} kB ({}): {} on A {:.1f} s after --sync", kSyncMessage / 1000,
        one_transfer ? fmt::format("one transfer of {} bytes", round[1].str())
                     : "not seen as one transfer",
        synced ? "both stored" : "NOT stored", sync_s));

    // ---- answers waiting when their links close ----
    UploadClient flooder(base / "flooder", a.instance);
    ASSERT_TRUE(flooder.start());
    const auto flood_links =
        flooder.open_links(a.propagation, a.identity, kFloodLinks + kWaitingLinks, 60s);
    ASSERT_TRUE(flood_links);
    for (const auto& link : *flood_links)
        ASSERT_TRUE(flooder.identify(link, r1));
    const std::vector<LinkId> flooding(flood_links->begin(), flood_links->begin() + kFloodLinks);
    const std::vector<LinkId> waiting(flood_links->begin() + kFloodLinks, flood_links->end());
    for (const auto& link : flooding)
        flooder.refuse_responses(link);
    const pid_t pid = a.pelmard->pid();
    const std::size_t log_from = whole_lines_of(a.pelmard_log()).size();
    const auto prep_before = cpu_of(pid).prep;
    ASSERT_TRUE(prep_before) << "no pelmard-prep thread in " << pid;
    // A flooding link asks again only once its last answer was refused: another answer would
    // be refused by A, or find the link still busy with the last, and either is a warning line,
    // of which A writes only so many a minute.
    std::vector<std::optional<std::uint64_t>> refused_when_asked(kFloodLinks);
    std::size_t next = 0;
    std::size_t closing = 0;
    const auto flood_start = Clock::now();
    while (Clock::now() < flood_start + kFloodFor) {
        for (std::size_t i = 0; i < kFloodLinks; ++i) {
            const std::uint64_t refused = flooder.responses_refused(flooding[i]);
            if (refused_when_asked[i] == refused) continue;
            refused_when_asked[i] = refused;
            (void)flooder.request_gets(flooding[i], {fetch_of(large[next++ % large.size()])});
        }
        if (closing < kWaitingLinks &&
            Clock::now() >= flood_start + kFirstWaiting + closing * kWaitingEvery) {
            const LinkId& link = waiting[closing];
            ASSERT_EQ(flooder.request_gets(link, {fetch_of(large[closing % large.size()])}).size(),
                      1u);
            ASSERT_TRUE(flooder.send_packet(link, peer_sync_packet(r1_mailbox, rng)));
            ++closing;
        }
        flooder.wait_for_change(10ms);
    }
    EXPECT_TRUE(all_closed(flooder, waiting, 30s)) << "A did not close the links that asked";
    // Then the flooding links go too, and A's preparation thread is taken to be done once a
    // second passes with next to no CPU time.
    flooder.close_links(flooding);
    double prep_last = cpu_of(pid).prep.value_or(*prep_before);
    const bool idle = wait_until(
        [&] {
            std::this_thread::sleep_for(1s);
            const double now = cpu_of(pid).prep.value_or(prep_last);
            return std::exchange(prep_last, now) + 0.05 > now;
        },
        30s);
    const std::string phase_log = whole_lines_of(a.pelmard_log()).substr(log_from);
    const std::size_t invalid = lines_with(phase_log, "invalid resource request");
    const std::size_t failed = lines_with(phase_log, "streamed response resource failed");
    EXPECT_EQ(invalid, 0u);
    EXPECT_EQ(failed, 0u);
    report.push_back(fmt::format(
        "{} links closed by A with a {} kB answer waiting, beside {} links fetching such "
        "messages for {} s and refusing the answers ({} fetched, {} refused): pelmard-prep "
        "{:.2f} s CPU over {:.1f} s ({}); \"invalid resource request\" lines: {}, \"streamed "
        "response resource failed\" lines: {}",
        kWaitingLinks, kAnswerSize / 1000, kFloodLinks, kFloodFor.count(), next,
        flooder.responses_refused(), prep_last - *prep_before, seconds_since(flood_start),
        idle ? "then idle" : "still busy", invalid, failed));
    for (const auto& [text, n] : warnings_in(phase_log).by_text)
        report.push_back(fmt::format("  warning x{}: {}", n, text));

    std::string out;
    for (const auto& line : report)
        out += "closed links: " + line + "\n";
    fmt::print("{}", out);
    std::fflush(stdout);
    std::ofstream(base / "report.txt") << out;
}

}  // namespace
}  // namespace pelmard::test::closed_links
