// What a flood of large "/get" fetches costs a propagation node and its other clients, measured
// on real processes: one tessad and one pelmard, six messages of 900 kB stored for one mailbox
// (R1) and a small one for another (R2). N links identify as R1 and each sends 20 bursts of 200
// fetches of R1's large messages, a burst every 0.5 s, without waiting for the answers, and turns
// down every answer the node advertises (UploadClient::refuse_responses). Meanwhile R2, on a
// link of its own, fetches its small message every 1.5 s. N is 1 and then 4, each on a fresh
// node, so that work the node left queued from one run does not weigh on the next.
//
// The report gives, for each N, the CPU time of pelmard's preparation thread and of the whole
// process over the 10 s of the flood and over the window that goes on until every small fetch
// was answered or given up (15 s after it was sent), the small fetches' times, pelmard's warning
// lines in the window by text (ids and hashes blanked), the answers refused and the links that
// closed. Then the flooding links close, and the report adds what the preparation thread still
// spent on them until it went idle, and the warnings of that time. It is a measurement: only the
// set-up and R2 getting answers at all are checked.
//
// Runs only when PELMARD_FLOOD is set; the run's files stay in PELMARD_FLOOD_DIR when that names
// a directory, and PELMARD_FLOOD_VERBOSE=N starts pelmard with N times -v.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/tests/e2e/node_host.hpp"
#include "daemon/tests/e2e/pelmard_watch.hpp"
#include "daemon/tests/process/client_driver.hpp"
#include "daemon/tests/process/daemon_process.hpp"
#include "daemon/tests/process/upload_client.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

namespace pelmard::test::fetch_flood {
namespace {

using e2e::Cpu;
using e2e::cpu_of;
using e2e::Warnings;
using e2e::warnings_in;
using e2e::whole_lines_of;

using vorlane_core::Bytes;
using vorlane_core::DestinationHash;
using vorlane_core::Hash16;
using vorlane_core::Hash32;
using vorlane_core::Identity;
using vorlane_core::LinkId;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLargeMessages = 6;
constexpr std::size_t kLargeSize = 900'000;
constexpr std::size_t kSmallSize = 200;
constexpr std::size_t kBursts = 20;
constexpr std::size_t kBurstFetches = 200;
constexpr auto kBurstEvery = 500ms;
constexpr auto kSmallEvery = 1500ms;
constexpr auto kAnswerBound = 15s;
constexpr auto kAfterCloseBound = 30s;

// A "/get" that wants the message `id` and names none as had, so that nothing is deleted.
Bytes fetch_of(const Hash32& id) {
    vorlane_umbel::GetRequest request;
    request.wants = std::vector<vorlane_umbel::TransientId>{vorlane_umbel::TransientId(id)};
    return vorlane_umbel::encode_get_request(request);
}

// What `who` is listed on `link`, sorted; none when the node did not answer.
std::optional<std::vector<Hash32>> listed(UploadClient& client, const LinkId& link,
                                          const Identity& who) {
    const auto reply = client.get(link, who, vorlane_umbel::encode_get_request({}), 30s);
    if (!reply) return std::nullopt;
    const auto list = vorlane_umbel::decode_get_list_reply(*reply);
    if (!list || !std::holds_alternative<std::vector<vorlane_umbel::TransientId>>(*list))
        return std::nullopt;
    std::vector<Hash32> ids;
    for (const auto& id : std::get<std::vector<vorlane_umbel::TransientId>>(*list))
        ids.push_back(id.bytes);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// ---- one run ---------------------------------------------------------------------------

struct Figures {
    std::size_t links = 0;
    double flood_s = 0;
    double window_s = 0;
    // CPU seconds over the flood and over the whole window.
    double prep_flood = 0, prep_window = 0, process_flood = 0, process_window = 0;
    std::uint64_t fetches_sent = 0;
    std::uint64_t answers_refused = 0;
    std::size_t links_closed = 0;
    std::size_t small_sent = 0;
    // Of the small fetches answered within the bound.
    std::vector<double> small_ms;
    Warnings warnings;
    // Once the flooding links closed: the preparation thread's CPU seconds until it went idle
    // (or the bound passed) and the warnings in that time.
    double prep_after_close = 0;
    double after_close_s = 0;
    bool idle_after_close = false;
    Warnings warnings_after_close;
};

// One fresh node in `dir` under `links` flooding links and R2's fetches.
void measure(const fs::path& dir, std::size_t links, std::uint64_t verbose, Figures& f) {
    f.links = links;
    e2e::Host host(dir, fmt::format("n{}", links));
    // Room for a 900 kB message in an upload and in an answer.
    host.pelmard_args = {"--transfer-limit-kb", "1000", "--sync-limit-kb", "10240"};
    for (std::uint64_t i = 0; i < verbose; ++i)
        host.pelmard_args.push_back("-v");
    ASSERT_TRUE(host.start("")) << (host.pelmard ? host.pelmard->stderr_text() : "");

    const Identity r1 = Identity::create();
    const Identity r2 = Identity::create();
    std::mt19937_64 rng(links);
    std::vector<Hash32> large;
    Hash32 small{};
    {
        UploadClient uploader(dir / "uploader", host.instance);
        ASSERT_TRUE(uploader.start());
        const auto lanes =
            uploader.open_links(host.propagation, host.identity, kLargeMessages + 1, 60s);
        ASSERT_TRUE(lanes);
        for (std::size_t i = 0; i <= kLargeMessages; ++i) {
            const bool is_large = i < kLargeMessages;
            const Bytes data = e2e::umbel_data_for(delivery_hash_of(is_large ? r1 : r2),
                                                   is_large ? kLargeSize : kSmallSize, rng);
            const Hash32 id = vorlane_umbel::transient_id(data).bytes;
            if (is_large)
                large.push_back(id);
            else
                small = id;
            ASSERT_TRUE(
                uploader.send((*lanes)[i], vorlane_umbel::encode_upload(data, {}, 1.8e9), i));
        }
        std::set<std::uint64_t> proven;
        ASSERT_TRUE(wait_until(
            [&] {
                uploader.wait_for_change(100ms);
                for (const auto tag : uploader.take_proven())
                    proven.insert(tag);
                return proven.size() == kLargeMessages + 1;
            },
            120s))
            << uploader.outcomes();
    }
    std::sort(large.begin(), large.end());

    UploadClient flooder(dir / "flooder", host.instance);
    UploadClient fetcher(dir / "fetcher", host.instance);
    ASSERT_TRUE(flooder.start());
    ASSERT_TRUE(fetcher.start());
    const auto flood_links = flooder.open_links(host.propagation, host.identity, links, 60s);
    const auto small_links = fetcher.open_links(host.propagation, host.identity, 1, 60s);
    ASSERT_TRUE(flood_links && small_links);
    const LinkId small_link = small_links->front();
    // Listed to their owners: the messages are in the store.
    ASSERT_EQ(listed(flooder, flood_links->front(), r1), large);
    ASSERT_EQ(listed(fetcher, small_link, r2), std::vector<Hash32>{small});
    for (const auto& link : *flood_links) {
        ASSERT_TRUE(flooder.identify(link, r1));
        flooder.refuse_responses(link);
    }

    const pid_t pid = host.pelmard->pid();
    const std::size_t log_from = whole_lines_of(host.pelmard_log()).size();
    const Cpu before = cpu_of(pid);
    ASSERT_TRUE(before.prep) << "no pelmard-prep thread in " << pid;

    // The flood and R2's fetches, each at its time; R2 waits for no answer either.
    std::size_t next_large = 0;
    std::size_t bursts = 0;
    std::vector<std::pair<std::optional<Hash16>, Clock::time_point>> small_fetches;
    const auto start = Clock::now();
    const auto flood_end = start + kBursts * kBurstEvery;
    for (;;) {
        const auto now = Clock::now();
        const auto burst_at = start + bursts * kBurstEvery;
        const auto small_at = start + small_fetches.size() * kSmallEvery;
        if (bursts < kBursts && burst_at <= now) {
            for (const auto& link : *flood_links) {
                std::vector<Bytes> bodies;
                for (std::size_t i = 0; i < kBurstFetches; ++i)
                    bodies.push_back(fetch_of(large[next_large++ % kLargeMessages]));
                f.fetches_sent += flooder.request_gets(link, bodies).size();
            }
            ++bursts;
        } else if (small_at < flood_end && small_at <= now) {
            // Given longer than the bound, so that a late answer is still taken and timed.
            const auto ids = fetcher.request_gets(small_link, {fetch_of(small)}, kAnswerBound * 2);
            small_fetches.emplace_back(ids.empty() ? std::nullopt : std::optional(ids.front()),
                                       now);
        } else if (now >= flood_end) {
            break;
        } else {
            std::this_thread::sleep_until(std::min(bursts < kBursts ? burst_at : flood_end,
                                                   small_at < flood_end ? small_at : flood_end));
        }
    }
    const Cpu at_flood_end = cpu_of(pid);
    const auto flood_over = Clock::now();
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

    const auto answered = [&](const std::optional<Hash16>& id) {
        return id && fetcher.answered_at(*id);
    };
    (void)wait_until(
        [&] {
            return std::all_of(small_fetches.begin(), small_fetches.end(),
                               [&](const auto& s) { return answered(s.first); });
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(small_fetches.back().second +
                                                              kAnswerBound - Clock::now()));
    const Cpu at_window_end = cpu_of(pid);
    const auto window_over = Clock::now();
    const std::size_t log_window_end = whole_lines_of(host.pelmard_log()).size();
    for (const auto& link : *flood_links)
        f.links_closed += flooder.closed(link);
    f.links_closed += fetcher.closed(small_link);

    // The flooding links go: what the node does for them from now on is done for nobody. Its
    // preparation thread is taken to be done once a second passes with next to no CPU time.
    flooder.close_links(*flood_links);
    const auto closed_at = Clock::now();
    ASSERT_TRUE(at_window_end.prep);
    double prep_last = *at_window_end.prep;
    f.idle_after_close = wait_until(
        [&] {
            std::this_thread::sleep_for(1s);
            const double prep = cpu_of(pid).prep.value_or(prep_last);
            return std::exchange(prep_last, prep) + 0.05 > prep;
        },
        kAfterCloseBound);
    f.after_close_s = seconds(Clock::now() - closed_at);
    f.prep_after_close = prep_last - *at_window_end.prep;
    const std::string log = whole_lines_of(host.pelmard_log());

    f.flood_s = seconds(flood_over - start);
    f.window_s = seconds(window_over - start);
    ASSERT_TRUE(at_flood_end.prep && at_window_end.prep);
    f.prep_flood = *at_flood_end.prep - *before.prep;
    f.prep_window = *at_window_end.prep - *before.prep;
    f.process_flood = at_flood_end.process - before.process;
    f.process_window = at_window_end.process - before.process;
    f.answers_refused = flooder.responses_refused();
    f.small_sent = small_fetches.size();
    for (const auto& [id, sent] : small_fetches) {
        const auto at = id ? fetcher.answered_at(*id) : std::nullopt;
        if (at && *at - sent <= kAnswerBound)
            f.small_ms.push_back(std::chrono::duration<double, std::milli>(*at - sent).count());
    }
    const std::string_view whole(log);
    f.warnings = warnings_in(whole.substr(log_from, log_window_end - log_from));
    f.warnings_after_close = warnings_in(whole.substr(log_window_end));
}

// The most frequent texts first, at most six.
std::string top_texts(const Warnings& w) {
    std::vector<std::pair<std::size_t, std::string>> top;
    for (const auto& [text, n] : w.by_text)
        top.emplace_back(n, text);
    std::sort(top.rbegin(), top.rend());
    if (top.size() > 6) top.resize(6);
    std::string out;
    for (const auto& [n, text] : top)
        out += fmt::format("  {:>7}  {}\n", n, text);
    return out;
}

std::string report_of(const std::vector<Figures>& runs) {
    std::string out = fmt::format(
        "fetch flood: per flooding link {} bursts of {} fetches of {} kB messages, one every "
        "{} ms, every answer refused; R2 fetches a {}-byte message every {} ms on its own link\n",
        kBursts, kBurstFetches, kLargeSize / 1000, kBurstEvery.count(), kSmallSize,
        kSmallEvery.count());
    out +=
        fmt::format("{:>5} {:>8} {:>8} {:>15} {:>15} {:>5} {:>9} {:>9} {:>5} {:>8} {:>6} {:>7}\n",
                    "links", "fetches", "refused", "prep CPU s", "process CPU s", "R2 n",
                    "R2 p50ms", "R2 maxms", "R2 un", "warnings", "closed", "window");
    for (const auto& f : runs) {
        const double max =
            f.small_ms.empty() ? 0.0 : *std::max_element(f.small_ms.begin(), f.small_ms.end());
        out += fmt::format(
            "{:>5} {:>8} {:>8} {:>6.2f} / {:>6.2f} {:>6.2f} / {:>6.2f} {:>5} {:>9.0f} {:>9.0f} "
            "{:>5} {:>8} {:>6} {:>6.1f}s\n",
            f.links, f.fetches_sent, f.answers_refused, f.prep_flood, f.prep_window,
            f.process_flood, f.process_window, f.small_sent, e2e::percentile(f.small_ms, 0.5), max,
            f.small_sent - f.small_ms.size(), f.warnings.total, f.links_closed, f.window_s);
    }
    out += fmt::format(
        "CPU over the flood ({:.1f} s) / over the window, which lasts until every R2 fetch was "
        "answered or {} s old; R2 un: not answered in that time; warnings and links closed in "
        "the window\n",
        runs.empty() ? 0.0 : runs.front().flood_s, kAnswerBound.count());
    out += "after the flooding links were closed:\n";
    for (const auto& f : runs)
        out += fmt::format("{:>5} link(s): prep CPU {:.2f} s in {:.1f} s ({}), {} warnings\n",
                           f.links, f.prep_after_close, f.after_close_s,
                           f.idle_after_close ? "then idle" : "still busy",
                           f.warnings_after_close.total);
    for (const auto& f : runs) {
        out += fmt::format("warnings in the window with {} flooding link(s):\n{}", f.links,
                           top_texts(f.warnings));
        out += fmt::format("warnings after those links closed:\n{}",
                           top_texts(f.warnings_after_close));
    }
    return out;
}

TEST(FetchFlood, LargeAnswersRefusedWhileAnotherClientFetches) {
    if (env_or("PELMARD_FLOOD", 0) == 0) GTEST_SKIP() << "set PELMARD_FLOOD=1";
    std::optional<TempDir> temp;
    const fs::path base = e2e::run_directory("PELMARD_FLOOD_DIR", temp);
    const std::uint64_t verbose = env_or("PELMARD_FLOOD_VERBOSE", 0);
    std::vector<Figures> runs;
    for (const std::size_t links : {1, 4}) {
        runs.emplace_back();
        measure(base / fmt::format("links{}", links), links, verbose, runs.back());
        if (HasFatalFailure()) return;
        EXPECT_FALSE(runs.back().small_ms.empty())
            << "R2 got no answer with " << links << " link(s)";
    }
    const std::string report = report_of(runs);
    fmt::print("{}", report);
    std::fflush(stdout);
    std::ofstream(base / "report.txt") << report;
}

}  // namespace
}  // namespace pelmard::test::fetch_flood
