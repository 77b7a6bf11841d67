// A propagation node as an operator runs one, for the long end-to-end runs: a tessad serving a
// shared instance of its own and a pelmard joined to it writing an event log, both processes of
// their own in a directory the run may keep.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/tests/process/client_driver.hpp"
#include "daemon/tests/process/daemon_process.hpp"

namespace pelmard::test::e2e {

struct Host {
    fs::path dir;
    std::string name;
    std::string instance = unique_instance_name();
    fs::path galden_dir = dir / "galden";
    fs::path config_dir = dir / "pelmard";
    // What pelmard is started with beside its directories: the limits of the example
    // configuration unless a run sets others.
    std::vector<std::string> pelmard_args{"--transfer-limit-kb", "256", "--sync-limit-kb", "10240"};
    std::unique_ptr<Child> tessad;
    std::unique_ptr<Child> pelmard;
    vorlane_core::Identity identity = vorlane_core::Identity::create();
    vorlane_core::DestinationHash propagation;

    Host(fs::path d, std::string n) : dir(std::move(d)), name(std::move(n)) {}

    fs::path events_log() const { return dir / "events.log"; }
    fs::path pelmard_log() const { return dir / "pelmard.err"; }

    bool start(const std::string& interfaces) {
        tessad = launch_node_tessad(dir, galden_dir, instance, interfaces, dir / "tessad.err");
        if (!tessad) return false;
        pelmard = launch_node_pelmard(dir, config_dir, galden_dir, instance, pelmard_args,
                                      events_log(), pelmard_log());
        if (!wait_ready(*pelmard)) return false;
        auto id = identity_in(config_dir / "identity");
        if (!id) return false;
        identity = *id;
        propagation = propagation_hash_of(identity);
        return true;
    }

    void stop() {
        for (auto* child : {&pelmard, &tessad}) {
            if (!*child) continue;
            ::kill((*child)->pid(), SIGINT);
            if (!(*child)->wait_exit(60s)) (*child)->kill();
            child->reset();
        }
    }
    ~Host() { stop(); }
};

// A TCP port on loopback that nothing listens on now.
inline int free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// Waits, within `bound`, until `done()` holds, looking again every `every`.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds bound,
                std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// Where a run keeps its files: the directory the environment variable `kept` names, made when
// missing, or else `temp`, made now and removed with it.
inline fs::path run_directory(const char* kept, std::optional<TempDir>& temp) {
    if (const char* named = std::getenv(kept); named && *named) {
        fs::create_directories(named);
        return named;
    }
    temp.emplace();
    return temp->path();
}

// The umbel data of a stamp-free message of `size` random bytes for `mailbox`.
inline vorlane_core::Bytes umbel_data_for(const vorlane_core::DestinationHash& mailbox,
                                          std::size_t size, std::mt19937_64& rng) {
    vorlane_core::Bytes d(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t w = rng();
        std::memcpy(d.data() + i, &w, std::min<std::size_t>(8, size - i));
    }
    std::copy(mailbox.bytes.begin(), mailbox.bytes.end(), d.begin());
    return d;
}

// The value at rank ceil(p·n) of `v`; 0 for none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank > 0 ? rank - 1 : 0)];
}

}  // namespace pelmard::test::e2e
