// The system python3 with Debian's python3-msgpack, an independent MessagePack implementation
// the cross-checks compare against. A missing interpreter or module fails the test: the
// cross-check is never skipped (scripts/install-deps.sh installs both).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlane_core::test {

inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Python the cross-check scripts share, put where a script says @SAME@: same(a, b) compares
// two decoded values exactly, types included and floats by their bits.
inline std::string with_python_helpers(std::string script) {
    static constexpr std::string_view kSame = R"PY(
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack('>d', a) == struct.pack('>d', b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(same(ka, kb) and same(va, vb)
                                        for (ka, va), (kb, vb) in zip(a.items(), b.items()))
    return a == b
)PY";
    const auto at = script.find("@SAME@");
    if (at != std::string::npos) script.replace(at, 6, kSame);
    return script;
}

// Fails the calling test (fatally) unless the interpreter and its msgpack module are there.
inline void require_python_msgpack() {
    ASSERT_EQ(::access(kSystemPython, X_OK), 0)
        << kSystemPython << " is missing: the MessagePack cross-check needs the system "
        << "python3 with python3-msgpack (scripts/install-deps.sh installs both)";
    const std::string probe = std::string(kSystemPython) + " -I -c 'import msgpack' 2>&1";
    ASSERT_EQ(std::system(probe.c_str()), 0)
        << kSystemPython << " has no msgpack module: install the Debian package "
        << "python3-msgpack (scripts/install-deps.sh)";
}

// Runs `script` under `python3 -I` with `args`; gives what it printed (both streams) and
// fails the calling test when it does not exit with 0.
inline std::string run_python(const std::string& script, const std::string& args) {
    const std::string cmd = std::string(kSystemPython) + " -I " + script + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "popen failed";
        return {};
    }
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        output += buf;
    const int status = ::pclose(p);
    EXPECT_EQ(status, 0) << "python3 failed:\n" << output;
    return output;
}

// A temporary directory, removed with what it holds when the test ends.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const char* prefix = "xcheck") {
        std::string tmpl =
            std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX");
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const char* name) const { return (path / name).string(); }
};

}  // namespace vorlane_core::test
