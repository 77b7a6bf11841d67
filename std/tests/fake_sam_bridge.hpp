// The fake SAM bridge of the I2P tests (programs/fake_sam_bridge.py) as a child process, and
// what the tests that use it share.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "std/tests/process_util.hpp"

namespace vorlane_std::test {

inline std::string fake_sam_bridge_script() {
    if (const char* data = std::getenv("PELMARD_TEST_DATA"); data && *data)
        return std::string(data) + "/programs/fake_sam_bridge.py";
    return (std::filesystem::path(__FILE__).parent_path() / "programs" / "fake_sam_bridge.py")
        .string();
}

// One bridge, on a port of the kernel's choice or on `port`; its standard error goes to
// `stderr_path`. Control lines are answered within 30 s.
class FakeSamBridge {
public:
    explicit FakeSamBridge(const std::string& stderr_path, std::uint16_t port = 0)
        : child_({"/usr/bin/python3", fake_sam_bridge_script(), std::to_string(port)}, {},
                 stderr_path) {
        const auto line = child_.read_line(std::chrono::seconds(60));
        if (line && line->starts_with("port "))
            port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    }

    bool up() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
    std::string ctl(const std::string& command) {
        child_.send(command);
        return child_.read_line(std::chrono::seconds(30)).value_or("no answer");
    }
    // How many command lines the bridge received that held `text`.
    int seen(const std::string& text) { return std::atoi(ctl("seen " + text).c_str()); }
    void stop() { child_.kill(); }
    std::string log() const { return child_.stderr_text(); }

private:
    Child child_;
    std::uint16_t port_ = 0;
};

}  // namespace vorlane_std::test
