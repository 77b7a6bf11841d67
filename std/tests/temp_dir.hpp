// The two helpers every test that runs real threads or files needs, with no other test
// machinery attached (benchmarks include them too): a temporary directory removed with its
// contents, and a bounded wait on a condition.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

namespace vorlane_std::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TempDir {
public:
    TempDir() : TempDir(default_base()) {}
    // A directory under `base`: another file system than the default one, say.
    explicit TempDir(std::string_view base) {
        std::string tmpl = std::string(base) + "/vorlane-std-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
    const std::string& path() const { return path_; }

private:
    static std::string default_base() {
        const char* base = std::getenv("TMPDIR");
        return base && *base ? base : "/tmp";
    }

    std::string path_;
};

// Waits, within `bound`, until `done()` holds, looking again every millisecond.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace vorlane_std::test
