// pelmard and tessad as processes of their own, in a temporary home: each started with its own
// directories and a shared-instance name no other test uses, so tests can run side by side.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

// The helper's default child program is one the daemon's tests never start.
#ifndef EVENT_LOG_CHILD
#define EVENT_LOG_CHILD "/nonexistent"
#endif
#include "core/src/identity.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/temp_dir.hpp"

namespace pelmard::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorlane_std::test::Child;
using vorlane_std::test::count_of;
using vorlane_std::test::read_file;
using vorlane_std::test::TempDir;
using vorlane_std::test::wait_until;

// A shared-instance name of this process alone.
inline std::string unique_instance_name() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    return fmt::format("pt{}-{}-{:08x}", ::getpid(), counter++, rd());
}

inline mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A test's world: a home directory, the daemon's configuration directory in it, a Galden
// configuration directory for tessad and a shared-instance name.
struct World {
    TempDir root;
    fs::path home = fs::path(root.path()) / "home";
    fs::path config_dir = home / ".pelmard";
    fs::path galden_dir = fs::path(root.path()) / "galden";
    std::string instance = unique_instance_name();
    int runs = 0;

    World() { fs::create_directories(home); }

    // tessad serving the instance, with `interfaces` (INI sections) in its configuration, and
    // under a descriptor limit (soft and hard) when one is given; waits until it serves.
    std::unique_ptr<Child> start_tessad(std::string_view interfaces = {},
                                        std::optional<rlim_t> descriptor_limit = std::nullopt) {
        fs::create_directories(galden_dir);
        std::ofstream(galden_dir / "config")
            << fmt::format("[galden]\n  share_instance = Yes\n  instance_name = {}\n", instance)
            << interfaces;
        const std::string err =
            (fs::path(root.path()) / fmt::format("tessad{}.err", ++runs)).string();
        std::unique_ptr<Child> child;
        if (descriptor_limit) {
            const std::string config = galden_dir.string();
            const std::string home_dir = home.string();
            child = std::make_unique<Child>(
                Child::Fork{},
                [&] {
                    const rlimit lowered{*descriptor_limit, *descriptor_limit};
                    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 126;
                    ::setenv("HOME", home_dir.c_str(), 1);
                    ::execl(TESSAD_BIN, TESSAD_BIN, "--config", config.c_str(), nullptr);
                    return 127;
                },
                err);
        } else {
            child = std::make_unique<Child>(
                std::vector<std::string>{TESSAD_BIN, "--config", galden_dir.string()},
                std::vector<std::pair<std::string, std::string>>{{"HOME", home.string()}}, err);
        }
        const bool up = wait_until(
            [&] {
                const std::string log = child->stderr_text();
                return log.find("Node started") != std::string::npos ||
                       log.find("tessad: ") != std::string::npos;
            },
            30s);
        if (!up || child->stderr_text().find("tessad: ") != std::string::npos)
            throw std::runtime_error("tessad did not start: " + child->stderr_text());
        return child;
    }

    // pelmard with `args` after the configuration directory and the instance name.
    std::unique_ptr<Child> start_pelmard(const std::vector<std::string>& args = {},
                                         bool with_config = true) {
        std::vector<std::string> argv{PELMARD_BIN};
        if (with_config) {
            argv.insert(argv.end(), {"--config", config_dir.string(), "--instance", instance});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(
            argv, std::vector<std::pair<std::string, std::string>>{{"HOME", home.string()}},
            (fs::path(root.path()) / fmt::format("pelmard{}.err", ++runs)).string());
    }
};

// A node's tessad as an operator starts one: `galden_dir` holds its configuration, a shared
// instance `instance` with `interfaces` (the [interfaces] section's body), its stderr goes to
// `err`. None when it has not started within 30 s.
inline std::unique_ptr<Child> launch_node_tessad(const fs::path& home, const fs::path& galden_dir,
                                                 const std::string& instance,
                                                 std::string_view interfaces, const fs::path& err) {
    fs::create_directories(galden_dir);
    std::ofstream(galden_dir / "config")
        << fmt::format("[galden]\n  share_instance = Yes\n  instance_name = {}\n[interfaces]\n{}",
                       instance, interfaces);
    auto tessad = std::make_unique<Child>(
        std::vector<std::string>{TESSAD_BIN, "--config", galden_dir.string()},
        std::vector<std::pair<std::string, std::string>>{{"HOME", home.string()}}, err.string());
    if (!wait_until([&] { return tessad->stderr_text().find("Node started") != std::string::npos; },
                    30s))
        return nullptr;
    return tessad;
}

// The pelmard of that node, joined to its instance, with `args` after the directories, writing
// its event log to `events_log` and its stderr to `err`.
inline std::unique_ptr<Child> launch_node_pelmard(const fs::path& home, const fs::path& config_dir,
                                                  const fs::path& galden_dir,
                                                  const std::string& instance,
                                                  const std::vector<std::string>& args,
                                                  const fs::path& events_log, const fs::path& err) {
    std::vector<std::string> argv{PELMARD_BIN,   "--config",          config_dir.string(),
                                  "--gnsconfig", galden_dir.string(), "--instance",
                                  instance};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(
        argv,
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", home.string()}, {"VORLANE_EVENT_LOG", events_log.string()}},
        err.string());
}

// A number from the environment, for test runs made longer or replayed by hand.
inline std::uint64_t env_or(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

// The identity in a 64-byte identity file, or none.
inline std::optional<vorlane_core::Identity> identity_in(const fs::path& file) {
    const std::string bytes = read_file(file.string());
    auto identity = vorlane_core::Identity::from_private_key(
        vorlane_core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!identity) return std::nullopt;
    return *identity;
}

// Waits until the daemon says it is ready (or has ended).
inline bool wait_ready(Child& pelmard, std::chrono::milliseconds bound = 60s) {
    return wait_until(
        [&] {
            return pelmard.stderr_text().find("propagation node ready, destination ") !=
                   std::string::npos;
        },
        bound);
}

}  // namespace pelmard::test
