// What the daemon has accepted survives its stop: an Umbel client on a driver of its own uploads
// steadily through a running pelmard, some messages for another recipient and some for the
// daemon's own mailbox, while the daemon is stopped by SIGINT or SIGTERM at random moments and
// started again. After each stop, every upload the client saw proven is in the message store,
// and every proven mailbox message has its file.
//
// PELMARD_DURABILITY_SEED replays a run; PELMARD_DURABILITY_CYCLES runs more stop cycles
// (default 1; each further one waits 20 s for the restarted daemon's first announce).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include "daemon/tests/process/client_driver.hpp"
#include "daemon/tests/process/daemon_process.hpp"
#include "std/src/file_propagation_store.hpp"

namespace pelmard::test {
namespace {

using vorlane_umbel::MessageId;
using vorlane_umbel::MessageState;

vorlane_core::Bytes content_of(std::size_t size, std::uint64_t seed) {
    vorlane_core::Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(seed * 131 + i * 7);
    return b;
}

struct Upload {
    MessageId id;
    bool to_mailbox = false;
};

// The number the daemon's start-up line gives for its message store, or none.
std::optional<std::size_t> stored_count(const std::string& log) {
    const std::string_view prefix = "message store holds ";
    const auto at = log.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(log.c_str() + at + prefix.size(), nullptr, 10);
}

TEST(DaemonDurability, EveryProvenUploadSurvivesAStopSignalAndARestart) {
    const std::uint64_t seed = env_or("PELMARD_DURABILITY_SEED", 20'261'215);
    // Each cycle after the first waits for the restarted daemon's first announce (20 s), so
    // the normal run has one; longer runs ask for more.
    const std::uint64_t cycles = std::max<std::uint64_t>(env_or("PELMARD_DURABILITY_CYCLES", 1), 1);
    SCOPED_TRACE(fmt::format("PELMARD_DURABILITY_SEED={}", seed));
    std::mt19937_64 rng(seed);

    World w;
    auto tessad = w.start_tessad();
    auto pelmard = w.start_pelmard();
    ASSERT_TRUE(wait_ready(*pelmard)) << pelmard->stderr_text();
    const auto node_identity = identity_in(w.config_dir / "identity");
    ASSERT_TRUE(node_identity.has_value());
    const auto propagation = propagation_hash_of(*node_identity);
    const auto mailbox = delivery_hash_of(*node_identity);
    const fs::path data_dir = w.config_dir / "storage";
    const auto recipient = vorlane_core::Identity::create();

    ClientDriver client(fs::path(w.root.path()) / "client", w.instance);
    ASSERT_TRUE(client.start());
    client.know(recipient);
    client.know(*node_identity);

    std::vector<Upload> uploads;
    std::size_t proven_stored = 0;
    std::size_t proven_to_mailbox = 0;
    // With the daemon stopped: every proven upload has its stored copy or its mailbox file.
    const auto check = [&] {
        auto store = vorlane_std::FilePropagationStore::open(data_dir / "messagestore",
                                                             std::uint64_t{1} << 40);
        ASSERT_TRUE(store.has_value());
        proven_stored = 0;
        proven_to_mailbox = 0;
        for (const Upload& u : uploads) {
            const auto states = client.client().states_of(u.id);
            if (std::find(states.begin(), states.end(), MessageState::AwaitingCollection) ==
                states.end())
                continue;
            if (u.to_mailbox) {
                ++proven_to_mailbox;
                EXPECT_TRUE(fs::exists(data_dir / "messages" / u.id.hex()))
                    << "proven mailbox message " << u.id.hex() << " has no file";
            } else {
                ++proven_stored;
                const auto tid = client.client().transient_id_of(u.id);
                ASSERT_TRUE(tid.has_value());
                EXPECT_TRUE(store->contains(tid->bytes))
                    << "proven upload " << u.id.hex() << " is not stored";
            }
        }
    };
    const auto stop = [&](int signal) {
        ASSERT_EQ(::kill(pelmard->pid(), signal), 0);
        ASSERT_EQ(pelmard->wait_exit(60s), std::optional<int>(0)) << pelmard->stderr_text();
    };

    for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(fmt::format("cycle {}", cycle));
        if (cycle > 0) {
            pelmard = w.start_pelmard();
            ASSERT_TRUE(wait_ready(*pelmard)) << pelmard->stderr_text();
        }
        ASSERT_TRUE(client.use_node(propagation, *node_identity)) << pelmard->stderr_text();

        // A message every 50 ms, a third of them for the daemon's own mailbox, until the
        // moment of the stop signal. A busy host proves fewer in that time: the messages go on
        // until enough are proven for the checks to mean something, so that the signal still
        // comes while uploads are in flight.
        const auto stop_at =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(std::uniform_int_distribution<int>(800, 3'000)(rng));
        const auto give_up = stop_at + 60s;
        const auto enough = [&] {
            std::size_t proven = 0;
            std::size_t to_mailbox = 0;
            for (const Upload& u : uploads) {
                const auto states = client.client().states_of(u.id);
                if (std::find(states.begin(), states.end(), MessageState::AwaitingCollection) ==
                    states.end())
                    continue;
                ++proven;
                to_mailbox += u.to_mailbox;
            }
            return proven >= 5 && to_mailbox >= 1;
        };
        while (std::chrono::steady_clock::now() < stop_at ||
               (!enough() && std::chrono::steady_clock::now() < give_up)) {
            const bool to_mailbox = rng() % 3 == 0;
            const std::size_t size = std::uniform_int_distribution<std::size_t>(600, 2'500)(rng);
            const MessageId id = client.send(to_mailbox ? mailbox : delivery_hash_of(recipient),
                                             content_of(size, uploads.size()));
            uploads.push_back({id, to_mailbox});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the upload pace
        }
        stop(rng() % 2 == 0 ? SIGINT : SIGTERM);
        check();
        if (HasFailure()) return;
    }
    // Enough got through for the checks to mean something.
    EXPECT_GE(proven_stored + proven_to_mailbox, 5u) << uploads.size() << " sent";
    EXPECT_GE(proven_to_mailbox, 1u);

    // The restarted daemon finds what it stored, and keeps it through another stop.
    pelmard = w.start_pelmard();
    ASSERT_TRUE(wait_ready(*pelmard)) << pelmard->stderr_text();
    const auto count = stored_count(pelmard->stderr_text());
    ASSERT_TRUE(count.has_value()) << pelmard->stderr_text();
    EXPECT_GE(*count, proven_stored);
    stop(rng() % 2 == 0 ? SIGINT : SIGTERM);
    check();
    EXPECT_TRUE(client.stop());
}

}  // namespace
}  // namespace pelmard::test
