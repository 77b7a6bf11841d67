// The run command, scripts/run.sh, on the dev build: it writes tessad's configuration on the
// first run, starts both daemons and shows the propagation node's hash, stops both on Ctrl-C
// or SIGTERM with status 0, and a second run picks up the same state.
#include <signal.h>

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "daemon/src/identity.hpp"
#include "daemon/tests/process/daemon_process.hpp"

namespace pelmard::test {
namespace {

// The script's shared instance has a fixed name; a network namespace of its own (where the
// system lets us make one) keeps its abstract sockets apart from anything else on the host.
std::vector<std::string> isolated(std::vector<std::string> argv) {
    static const bool can_unshare = std::system("unshare -rn true >/dev/null 2>&1") == 0;
    if (can_unshare) argv.insert(argv.begin(), {"/usr/bin/unshare", "-rn", "--"});
    return argv;
}

struct ScriptRun {
    std::string hash;
    std::optional<int> status;
    std::string err;
};

// Runs the script until the node's hash shows, then stops it with `signal` (SIGINT is what
// Ctrl-C sends, SIGTERM what a supervisor or `kill` sends).
ScriptRun run_once(World& w, const fs::path& state, int signal) {
    Child script(isolated({"/bin/bash", PELMARD_SOURCE_DIR "/scripts/run.sh", state.string()}),
                 {{"HOME", w.home.string()}, {"PELMARD_BUILD_DIR", PELMARD_BINARY_DIR}},
                 (fs::path(w.root.path()) / fmt::format("run{}.err", ++w.runs)).string());
    ScriptRun r;
    const std::regex ready("propagation node ready, destination ([0-9a-f]{32})");
    std::smatch m;
    (void)wait_until(
        [&] {
            const std::string err = script.stderr_text();
            if (!std::regex_search(err, m, ready)) return false;
            r.hash = m[1];
            return true;
        },
        90s);
    ::kill(script.pid(), signal);
    r.status = script.wait_exit(90s);
    if (!r.status) script.kill();
    r.err = script.stderr_text();
    return r;
}

TEST(RunScript, StartsBothDaemonsShowsTheHashAndStopsOnInterruptOrTerminate) {
    World w;
    const fs::path state = fs::path(w.root.path()) / "state";

    const ScriptRun first = run_once(w, state, SIGINT);
    ASSERT_FALSE(first.hash.empty()) << first.err;
    EXPECT_EQ(first.status, std::optional<int>(0)) << first.err;
    EXPECT_NE(first.err.find("run.sh: state directory " + state.string()), std::string::npos);
    EXPECT_NE(first.err.find("wrote " + (state / "tessad" / "config").string()), std::string::npos);
    EXPECT_NE(first.err.find("pelmard exited with status 0, tessad with status 0"),
              std::string::npos)
        << first.err;
    // pelmard drained and stopped before tessad did.
    EXPECT_NE(first.err.find("pelmard: shutting down"), std::string::npos);

    auto identity = load_or_create_identity(state / "pelmard" / "identity");
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(first.hash, propagation_destination_hash(*identity).hex());
    const std::string config = read_file((state / "tessad" / "config").string());
    EXPECT_NE(config.find("\n  instance_name = pelmard-run\n"), std::string::npos);
    EXPECT_EQ(config.find("\n[interfaces]"), std::string::npos);

    const ScriptRun second = run_once(w, state, SIGTERM);
    EXPECT_EQ(second.hash, first.hash) << second.err;
    EXPECT_EQ(second.status, std::optional<int>(0)) << second.err;
    EXPECT_NE(second.err.find("pelmard exited with status 0, tessad with status 0"),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("pelmard: shutting down"), std::string::npos);
    EXPECT_EQ(second.err.find("wrote "), std::string::npos);
    EXPECT_EQ(second.err.find("no config file found"), std::string::npos);
    EXPECT_EQ(read_file((state / "tessad" / "config").string()), config);
}

}  // namespace
}  // namespace pelmard::test
