// Small helpers shared by the storage tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "std/src/driver/error.hpp"
#include "std/src/storage/file_routines.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"

namespace vorlane_std {

// So that assertions can print the errors.
inline std::ostream& operator<<(std::ostream& os, const DriverError& e) {
    return os << to_string(e);
}
inline std::ostream& operator<<(std::ostream& os, const PlatformIoError& e) {
    return os << debug_string(e);
}

namespace test {

inline void write_bytes(const std::filesystem::path& path, vorlane_core::ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The file's bytes; empty when it cannot be read.
inline vorlane_core::Bytes read_bytes(const std::filesystem::path& path) {
    auto r = vorlane_std::read_file(path);
    return r ? *r : vorlane_core::Bytes{};
}

// The permission bits of a file or directory; 0 when it cannot be read.
inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::filesystem::path root(const TempDir& dir) {
    return std::filesystem::path(dir.path());
}

// Where a crash test's files go, removed with all they hold at the end. A kill tests what a
// process leaves behind, which does not depend on the disk, so a memory file system serves
// when there is one and keeps the rounds fast; else `fallback`.
class CrashTestBase {
public:
    CrashTestBase(const TempDir& fallback, const std::string& prefix) : path_(root(fallback)) {
        std::error_code ec;
        if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
            std::string tmpl = "/dev/shm/" + prefix + "XXXXXX";
            if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
        }
    }
    ~CrashTestBase() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    CrashTestBase(const CrashTestBase&) = delete;
    CrashTestBase& operator=(const CrashTestBase&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One round of a crash test. A forked child runs `body`, which takes the steps from
// `reported` on and prints "step N" after each; the round lets it finish 1 to `max_steps`
// steps, then kills it at a random moment of the next one. `on_step` sees each step counted
// before `reported` moves past it; `step_time` is how long a step took, as last seen.
inline void run_and_kill(const std::function<int()>& body, const std::filesystem::path& stderr_path,
                         int max_steps, std::mt19937_64& random,
                         std::chrono::nanoseconds& step_time, std::uint32_t& reported,
                         const std::function<void(std::uint32_t)>& on_step = {}) {
    const auto count = [&] {
        if (on_step) on_step(reported);
        ++reported;
    };
    Child child(Child::Fork{}, body, stderr_path);
    const int steps = 1 + static_cast<int>(random() % static_cast<unsigned>(max_steps));
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < steps; ++i) {
        auto line = child.read_line();
        ASSERT_TRUE(line) << child.stderr_text();
        ASSERT_EQ(*line, "step " + std::to_string(reported)) << child.stderr_text();
        count();
        const auto now = std::chrono::steady_clock::now();
        if (i > 0) step_time = now - last;
        last = now;
    }
    const auto until = last + std::chrono::nanoseconds(random() % (step_time.count() * 5 / 4 + 1));
    // Not a wait for anything: the kill's random moment, the processor left to the child.
    std::this_thread::sleep_until(until);
    child.kill();
    // A step may have finished unseen before the kill: it counts once read.
    while (auto line = child.read_line(std::chrono::milliseconds(0)))
        if (*line == "step " + std::to_string(reported)) count();
}

}  // namespace test
}  // namespace vorlane_std
