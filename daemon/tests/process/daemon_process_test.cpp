// pelmard as a process: what the operator sees on the first and later runs, the wait for the
// stack daemon, start-up failures, and the stop signals.
#include "daemon/tests/process/daemon_process.hpp"

#include <gtest/gtest.h>

#include "core/src/identity.hpp"
#include "daemon/src/config.hpp"
#include "daemon/src/identity.hpp"

namespace pelmard::test {
namespace {

// Recomputes the propagation destination from an identity file; "(no identity)" makes a comparison
// fail rather than the test crash when the file holds no key.
std::string destination_of(const fs::path& identity_file) {
    const std::string bytes = read_file(identity_file.string());
    auto identity = vorlane_core::Identity::from_private_key(
        vorlane_core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!identity) return "(no identity)";
    return propagation_destination_hash(*identity).hex();
}

// Stops the daemon with `first` and then `second` (0 for none) and expects a clean exit.
void stop_cleanly(Child& pelmard, int first, int second) {
    ::kill(pelmard.pid(), first);
    // The second signal is sent only once shutdown has been logged, so it arrives while the daemon
    // is already stopping.
    if (second != 0) {
        ASSERT_TRUE(wait_until(
            [&] {
                return pelmard.stderr_text().find("pelmard: shutting down") != std::string::npos;
            },
            30s));
        ::kill(pelmard.pid(), second);
    }
    EXPECT_EQ(pelmard.wait_exit(60s), std::optional<int>(0)) << pelmard.stderr_text();
    // Exactly one shutdown line: a second signal must not start a second shutdown.
    EXPECT_EQ(count_of(pelmard.stderr_text(), "pelmard: shutting down\n"), 1u)
        << pelmard.stderr_text();
}

TEST(DaemonProcess, FirstRunCreatesItsFilesAndLaterRunsReuseThem) {
    World w;
    auto tessad = w.start_tessad();
    // The child inherits a mask of 0, so the modes checked below are the ones the daemon chooses,
    // not ones the test's mask narrowed; the old mask is restored right after the start.
    const mode_t old_mask = ::umask(0);  // the daemon's own modes must not depend on it
    auto first = w.start_pelmard();
    ::umask(old_mask);
    ASSERT_TRUE(wait_ready(*first)) << first->stderr_text();
    const std::string log = first->stderr_text();
    const fs::path identity = w.config_dir / "identity";
    const std::string destination = destination_of(identity);
    EXPECT_NE(log.find(fmt::format("pelmard: no config file found, default created at {}\n",
                                   (w.config_dir / "config").string())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("pelmard: no identity at {}, so a NEW node address was created",
                                   identity.string())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("pelmard:   " + destination + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("pelmard: message store holds 0 message(s), 500000 of 500000 kB free\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("propagation node ready, destination " + destination), std::string::npos)
        << log;
    EXPECT_NE(log.find("config [propagation] announce_at_start is accepted but not acted on"),
              std::string::npos);
    // The daemon always has its own mailbox.
    EXPECT_TRUE(wait_until(
        [&] {
            return first->stderr_text().find("pelmard: mailbox ready, delivery ") !=
                   std::string::npos;
        },
        30s))
        << first->stderr_text();
    // On a first run the written config is exactly the example config.
    EXPECT_EQ(read_file((w.config_dir / "config").string()), kExampleConfig);
    // Owner-only, whatever the process mask: the config names the program the daemon runs.
    EXPECT_EQ(mode_of(w.config_dir / "config"), 0600u);
    EXPECT_EQ(mode_of(identity), 0600u);
    for (const fs::path& dir :
         {w.config_dir, w.config_dir / "storage", w.config_dir / "storage" / "messages"})
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    EXPECT_TRUE(fs::is_directory(w.config_dir / "storage" / "messagestore"));
    EXPECT_TRUE(fs::is_directory(w.config_dir / "storage" / "storage"));
    // Once the listener is in place a second SIGINT changes nothing.
    stop_cleanly(*first, SIGINT, SIGINT);
    // A failed first run would leave files the second run cannot be judged against.
    if (HasFailure()) return;

    auto second = w.start_pelmard();
    ASSERT_TRUE(wait_ready(*second)) << second->stderr_text();
    const std::string again = second->stderr_text();
    EXPECT_EQ(again.find("no identity at"), std::string::npos) << again;
    EXPECT_EQ(again.find("no config file found"), std::string::npos) << again;
    EXPECT_NE(again.find("propagation node ready, destination " + destination), std::string::npos);
    // Service managers stop with SIGTERM: the same shutdown.
    stop_cleanly(*second, SIGTERM, SIGINT);
    // The identity file is unchanged across both runs, so the node's address stays the same.
    EXPECT_EQ(destination_of(identity), destination);
}

// pelmard starts before any tessad, so it must wait; one warning is expected however long the wait
// lasts.
TEST(DaemonProcess, WaitsForTheStackDaemonWithOneWarning) {
    World w;
    auto pelmard = w.start_pelmard();
    ASSERT_TRUE(wait_until(
        [&] {
            return pelmard->stderr_text().find("waiting up to 60 s for it") != std::string::npos;
        },
        30s))
        << pelmard->stderr_text();
    auto tessad = w.start_tessad();
    ASSERT_TRUE(wait_ready(*pelmard)) << pelmard->stderr_text();
    EXPECT_EQ(count_of(pelmard->stderr_text(), "waiting up to 60 s for it"), 1u);
    EXPECT_EQ(pelmard->stderr_text().find("could not join"), std::string::npos);
    stop_cleanly(*pelmard, SIGTERM, 0);
}

// A stop signal during the wait for tessad still gives exit status 0 and one shutdown line.
TEST(DaemonProcess, AStopSignalWhileWaitingEndsCleanly) {
    World w;
    auto pelmard = w.start_pelmard();
    ASSERT_TRUE(wait_until(
        [&] {
            return pelmard->stderr_text().find("waiting up to 60 s for it") != std::string::npos;
        },
        30s));
    stop_cleanly(*pelmard, SIGTERM, 0);
}

TEST(DaemonProcess, StartUpFailures) {
    World w;
    // Returns the exit status together with the time the wait took, to show that a failure is not
    // waited out.
    const auto elapsed_exit = [](Child& child) {
        const auto start = std::chrono::steady_clock::now();
        const auto status = child.wait_exit(30s);
        return std::pair(status, std::chrono::steady_clock::now() - start);
    };

    // A start error other than an absent instance is not waited out.
    {
        // A 200-character instance name fails to join for a reason other than absence: exit 1 well
        // under 20 s, with no "waiting up to" line.
        auto p = w.start_pelmard(
            {"--config", w.config_dir.string(), "--instance", std::string(200, 'n')}, false);
        const auto [status, took] = elapsed_exit(*p);
        EXPECT_EQ(status, std::optional<int>(1)) << p->stderr_text();
        EXPECT_LT(took, 20s);
        EXPECT_NE(
            p->stderr_text().find("pelmard: could not join the Galden shared instance named '" +
                                  std::string(200, 'n') + "'.\n  pelmard talks to a daemon"),
            std::string::npos)
            << p->stderr_text();
        EXPECT_EQ(p->stderr_text().find("waiting up to"), std::string::npos);
    }
    // A config that is a directory.
    {
        const fs::path dir = fs::path(w.root.path()) / "dir-config";
        // A directory where the config file should be: exit 1, with the message prefixed by that
        // path.
        fs::create_directories(dir / "config");
        auto p = w.start_pelmard({"--config", dir.string()}, false);
        EXPECT_EQ(p->wait_exit(30s), std::optional<int>(1));
        EXPECT_NE(p->stderr_text().find("pelmard: " + (dir / "config").string() + ": "),
                  std::string::npos)
            << p->stderr_text();
    }
    // A bad key.
    {
        const fs::path dir = fs::path(w.root.path()) / "bad-key";
        fs::create_directories(dir);
        // "y" is rejected for auth_required, and no identity is created, so the config is checked
        // before the identity step.
        std::ofstream(dir / "config") << "[propagation]\nauth_required = y\n";
        auto p = w.start_pelmard({"--config", dir.string()}, false);
        EXPECT_EQ(p->wait_exit(30s), std::optional<int>(1));
        EXPECT_EQ(p->stderr_text(),
                  "pelmard: config [propagation] auth_required = y: invalid value\n");
        EXPECT_FALSE(fs::exists(dir / "identity"));
    }
    // A bad option.
    {
        const fs::path dir = fs::path(w.root.path()) / "bad-option";
        // The option is refused with status 2 before the config directory is even created.
        auto p = w.start_pelmard({"--config", dir.string(), "--stamp-cost", "256"}, false);
        EXPECT_EQ(p->wait_exit(30s), std::optional<int>(2));
        EXPECT_FALSE(fs::exists(dir));
    }
}

TEST(DaemonProcess, ExampleConfigPrintsAndTouchesNothing) {
    World w;
    const fs::path dir = fs::path(w.root.path()) / "never";
    // `--exampleconfig` prints the example config to stdout and exits 0; the other options neither
    // create the named directory nor write anything under HOME.
    auto p =
        w.start_pelmard({"--exampleconfig", "--config", dir.string(), "--stamp-cost", "3"}, false);
    std::string out;
    while (auto line = p->read_line(30s))
        out += *line + "\n";
    EXPECT_EQ(p->wait_exit(30s), std::optional<int>(0));
    EXPECT_EQ(out, kExampleConfig);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::is_empty(w.home));
}

TEST(DaemonProcess, DataDirAndTheAuthenticationWarning) {
    World w;
    auto tessad = w.start_tessad();
    fs::create_directories(w.config_dir);
    // auth_required is on with no allowed file, which brings the warning pointing at `allowed` in
    // the config directory.
    std::ofstream(w.config_dir / "config") << "[propagation]\nauth_required = yes\n";
    const fs::path data = fs::path(w.root.path()) / "data";
    auto p = w.start_pelmard({"--data-dir", data.string()});
    ASSERT_TRUE(wait_ready(*p)) << p->stderr_text();
    EXPECT_NE(p->stderr_text().find(
                  fmt::format("pelmard: client authentication is enabled, but no identity hashes "
                              "could be loaded from {}. Nobody will be able to sync messages from "
                              "this propagation node.",
                              (w.config_dir / "allowed").string())),
              std::string::npos)
        << p->stderr_text();
    // With `--data-dir` the storage directories go under `data`, while the identity stays in the
    // config directory and no `storage` is made there.
    for (const char* name : {"messages", "messagestore", "storage"})
        EXPECT_TRUE(fs::is_directory(data / name)) << name;
    EXPECT_TRUE(fs::exists(w.config_dir / "identity"));
    EXPECT_FALSE(fs::exists(data / "identity"));
    EXPECT_FALSE(fs::exists(w.config_dir / "storage"));
    stop_cleanly(*p, SIGINT, 0);
}

}  // namespace
}  // namespace pelmard::test
