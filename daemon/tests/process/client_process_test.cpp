// The remote-management client against a live tessad and pelmard: the report, the answers of
// the node mapped to exit statuses, the refusals before any network work, the stage budgets,
// and the scratch directory.
#include <dirent.h>

#include <regex>

#include <gtest/gtest.h>

#include "daemon/tests/process/daemon_process.hpp"

namespace pelmard::test {
namespace {

// Result of one client run: `status` is whatever `wait_exit` gave, and `out` and `err` hold the
// whole stdout and stderr text.
struct Run {
    std::optional<int> status;
    std::string out;
    std::string err;
};

// Runs the client to its end.
Run run_client(World& w, const std::vector<std::string>& args,
               std::vector<std::pair<std::string, std::string>> env = {}, bool with_config = true) {
    // The client runs from the daemon's binary (PELMARD_BIN); which arguments it gets decides that
    // it acts as the remote-management client.
    std::vector<std::string> argv{PELMARD_BIN};
    // When `with_config` is false the world's `--config` and `--instance` are left out, so a test
    // can give its own `--config` without a second one ahead of it.
    if (with_config)
        argv.insert(argv.end(), {"--config", w.config_dir.string(), "--instance", w.instance});
    argv.insert(argv.end(), args.begin(), args.end());
    // HOME goes after the caller's variables and points into the world's home, so nothing the
    // client defaults to lands in the real home directory.
    env.emplace_back("HOME", w.home.string());
    Child child(argv, env,
                (fs::path(w.root.path()) / fmt::format("client{}.err", ++w.runs)).string());
    Run r;
    // Stdout is drained before the exit is awaited; each line gets its newline back, so `out` can
    // be compared exactly, e.g. "Access denied\n".
    while (auto line = child.read_line(120s))
        r.out += *line + "\n";
    r.status = child.wait_exit(120s);
    r.err = child.stderr_text();
    return r;
}

// Only names, not paths, of entries in `tmp` that start with "pelmard-client-"; a planted symlink
// is listed like a directory.
std::vector<std::string> scratch_dirs(const fs::path& tmp) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().starts_with("pelmard-client-"))
            out.push_back(e.path().filename().string());
    return out;
}

// One tessad and one pelmard serve every test in the suite; they are made in SetUpTestSuite,
// released from their unique_ptrs and deleted by hand in TearDownTestSuite.
class ClientProcess : public testing::Test {
protected:
    static void SetUpTestSuite() {
        world_ = new World;
        tessad_ = world_->start_tessad().release();
        pelmard_ = world_->start_pelmard().release();
        if (!wait_ready(*pelmard_)) throw std::runtime_error(pelmard_->stderr_text());
        const std::string err = pelmard_->stderr_text();
        const std::string ready = "propagation node ready, destination ";
        // The 32 hex characters after the ready marker are the daemon's propagation hash;
        // wait_ready has already seen the marker, so `find` does not miss here.
        propagation_hash_ = err.substr(err.find(ready) + ready.size(), 32);
    }
    // pelmard, a client of the shared instance, is stopped with SIGINT before tessad gets SIGTERM,
    // and the world that owns their directories is deleted last.
    static void TearDownTestSuite() {
        ::kill(pelmard_->pid(), SIGINT);
        (void)pelmard_->wait_exit(60s);
        delete pelmard_;
        ::kill(tessad_->pid(), SIGTERM);
        (void)tessad_->wait_exit(30s);
        delete tessad_;
        delete world_;
    }
    static World* world_;
    static Child* tessad_;
    static Child* pelmard_;
    static std::string propagation_hash_;
};
World* ClientProcess::world_ = nullptr;
Child* ClientProcess::tessad_ = nullptr;
Child* ClientProcess::pelmard_ = nullptr;
std::string ClientProcess::propagation_hash_;

// The suite's node has no peers, so the status report has no "peer     <" line, `--peers` alone
// omits the store line, and both flags together print both under an "inf" timeout.
TEST_F(ClientProcess, StatusAndPeersReports) {
    const auto status = run_client(*world_, {"--status", "--timeout", "20"});
    EXPECT_EQ(status.status, std::optional<int>(0)) << status.err << status.out;
    EXPECT_TRUE(status.out.starts_with("\nUmbel Propagation Node running on <")) << status.out;
    EXPECT_NE(status.out.find("Messagestore contains 0 messages"), std::string::npos);
    EXPECT_EQ(status.out.find("peer     <"), std::string::npos);

    const auto peers = run_client(*world_, {"--peers", "--timeout", "20"});
    EXPECT_EQ(peers.status, std::optional<int>(0)) << peers.err;
    EXPECT_EQ(peers.out.find("Messagestore"), std::string::npos);

    const auto both = run_client(*world_, {"--status", "--peers", "--timeout", "inf"});
    EXPECT_EQ(both.status, std::optional<int>(0)) << both.err;
    EXPECT_NE(both.out.find("Messagestore contains"), std::string::npos);
}

// Lines of the log at warn level or above.
std::vector<std::string> warnings(const std::string& text) {
    // The leading "Z " anchors on the text just before the level field; " WARN" carries a space so
    // it fills the same width as ERROR, and each match runs to the end of its line.
    static const std::regex line(R"(Z ( WARN|ERROR) [^\n]*)");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it)
        out.push_back(it->str());
    return out;
}

// Run by the instance's own user with the instance's Galden configuration directory: the
// report alone at the default level, and a first hop priced by the shared instance. With a
// directory that holds no key for the instance, the shared instance is not asked, which only
// a debug line says.
TEST_F(ClientProcess, QuietReportFirstHopFromTheSharedInstance) {
    const std::string galden = world_->galden_dir.string();
    const auto quiet = run_client(*world_, {"--status", "--gnsconfig", galden, "--timeout", "20"});
    EXPECT_EQ(quiet.status, std::optional<int>(0)) << quiet.err;
    EXPECT_TRUE(quiet.out.starts_with("\nUmbel Propagation Node running on <")) << quiet.out;
    // At the default level a successful report writes nothing at all to stderr.
    EXPECT_EQ(quiet.err, "");

    // `-vvv` turns on debug lines, which is where the first-hop source is reported.
    const auto keyed =
        run_client(*world_, {"--status", "--gnsconfig", galden, "--timeout", "20", "-vvv"});
    EXPECT_EQ(keyed.status, std::optional<int>(0)) << keyed.err;
    EXPECT_NE(keyed.out.find("Messagestore contains"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        keyed.err, std::regex(R"(DEBUG vorlane_std::driver: FIRST_HOP_TIMEOUT dest=[0-9a-f]{32} )"
                              R"(source=shared_instance first_hop_ms=\d+\n)")))
        << keyed.err;
    EXPECT_EQ(keyed.err.find("LRPROOF hop asymmetry"), std::string::npos);
    // Both streams are searched, since a warning on either would fail the quiet-run promise.
    EXPECT_EQ(warnings(keyed.err + keyed.out), std::vector<std::string>{});

    // Serving the same instance, but with no transport identity in its storage.
    const fs::path other = fs::path(world_->root.path()) / "other-galden";
    // The directory holds only a config naming the instance, so `storage/transport_identity` is
    // absent under it and the fallback path is taken.
    fs::create_directories(other);
    std::ofstream(other / "config")
        << fmt::format("[galden]\n  instance_name = {}\n", world_->instance);
    const auto keyless =
        run_client(*world_, {"--status", "--gnsconfig", other.string(), "--timeout", "20", "-vvv"});
    EXPECT_EQ(keyless.status, std::optional<int>(0)) << keyless.err;
    EXPECT_NE(keyless.out.find("Messagestore contains"), std::string::npos);
    EXPECT_NE(keyless.err.find("DEBUG vorlane_std::driver: FIRST_HOP_TIMEOUT dest="),
              std::string::npos)
        << keyless.err;
    // The fallback reason names the exact file that was looked for, built here from `other`.
    EXPECT_NE(keyless.err.find("source=fallback reason=\"first_hop_timeout RPC to shared "
                               "instance '" +
                               world_->instance + "' not asked: there is no " +
                               (other / "storage" / "transport_identity").string()),
              std::string::npos)
        << keyless.err;
    EXPECT_EQ(warnings(keyless.err + keyless.out), std::vector<std::string>{});
}

TEST_F(ClientProcess, AnswersOfTheNode) {
    const auto sync =
        run_client(*world_, {"--sync", "00112233445566778899aabbccddeeff", "--timeout", "20"});
    EXPECT_EQ(sync.status, std::optional<int>(206)) << sync.err << sync.out;
    EXPECT_EQ(sync.out, "The requested peer was not found\n");

    // An identity of another key, not listed under control_allowed, asking the node by its
    // propagation hash (which also runs the remote identity stage against a live node).
    const fs::path other = fs::path(world_->root.path()) / "other-identity";
    // A fixed 64-byte private key, the same on each run and different from the daemon's freshly
    // created identity.
    std::string key(64, '\0');
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<char>(i * 7 + 1);
    std::ofstream(other, std::ios::binary) << key;
    const auto denied = run_client(*world_, {"--status", "--identity", other.string(), "--remote",
                                             propagation_hash_, "--timeout", "20"});
    // The node refuses the unlisted identity, which the client reports as status 204 with "Access
    // denied".
    EXPECT_EQ(denied.status, std::optional<int>(204)) << denied.err << denied.out;
    EXPECT_EQ(denied.out, "Access denied\n");
}

TEST_F(ClientProcess, StageBudgetsAndTheScratchDirectory) {
    const fs::path tmp = fs::path(world_->root.path()) / "tmp";
    fs::create_directories(tmp);
    // Planted in advance where a predictable name would have been: left alone.
    const fs::path target = fs::path(world_->root.path()) / "victim";
    fs::create_directories(target);
    std::ofstream(target / "keep") << "keep";
    // A symlink named "pelmard-client-1" points at a directory holding "keep"; the client must
    // neither use nor remove it.
    fs::create_directory_symlink(target, tmp / fmt::format("pelmard-client-{}", 1));

    std::vector<std::string> seen;
    mode_t seen_mode = 0;
    // The watcher polls while the client runs and records the first scratch directory other than
    // the planted one, with its mode, since the client removes it before exiting.
    std::thread watcher([&] {
        (void)wait_until(
            [&] {
                for (const auto& name : scratch_dirs(tmp)) {
                    if (name == "pelmard-client-1") continue;
                    seen.push_back(name);
                    seen_mode = mode_of(tmp / name);
                    return true;
                }
                return false;
            },
            30s);
    });
    // An unknown remote hash under a 2.5 s budget, with TMPDIR steering the scratch directory into
    // `tmp`.
    const auto unknown = run_client(
        *world_, {"--status", "--remote", "ffeeddccbbaa99887766554433221100", "--timeout", "2.5"},
        {{"TMPDIR", tmp.string()}});
    // Joined before `seen` and `seen_mode` are read, as the watcher writes them without a lock.
    watcher.join();
    EXPECT_EQ(unknown.status, std::optional<int>(200)) << unknown.err;
    EXPECT_NE(unknown.err.find("pelmard: the remote identity resolve stage timed out: destination "
                               "<ffeeddccbbaa99887766554433221100>, waited "),
              std::string::npos)
        << unknown.err;
    // The budget is printed with two decimals: "--timeout 2.5" shows as "2.50 s".
    EXPECT_NE(unknown.err.find(" s of a 2.50 s budget, shared instance '" + world_->instance +
                               "' (@gns/" + world_->instance + ")\n"),
              std::string::npos)
        << unknown.err;
    EXPECT_EQ(unknown.out, "Resolving remote identity timed out, exiting now\n");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen_mode, 0700u);
    // After the run only the planted symlink is left, still a symlink, and its target keeps its
    // file.
    EXPECT_EQ(scratch_dirs(tmp), std::vector<std::string>{"pelmard-client-1"});
    EXPECT_TRUE(fs::is_symlink(tmp / "pelmard-client-1"));
    EXPECT_TRUE(fs::exists(target / "keep"));

    // A zero timeout is not taken literally: the expected message reports a 0.10 s budget.
    const auto zero = run_client(
        *world_, {"--status", "--remote", "ffeeddccbbaa99887766554433221100", "--timeout", "0"});
    EXPECT_EQ(zero.status, std::optional<int>(200));
    EXPECT_NE(zero.err.find(" s of a 0.10 s budget"), std::string::npos) << zero.err;
}

TEST_F(ClientProcess, RefusalsBeforeAnyNetworkWork) {
    World& w = *world_;
    const fs::path tmp = fs::path(w.root.path()) / "tmp-refusals";
    fs::create_directories(tmp);
    const std::vector<std::pair<std::string, std::string>> env{{"TMPDIR", tmp.string()}};

    // No world config is passed, so the only `--config` names a path that does not exist: status
    // 201.
    auto r = run_client(w, {"--status", "--config", (fs::path(w.root.path()) / "none").string()},
                        env, false);
    EXPECT_EQ(r.status, std::optional<int>(201));
    EXPECT_EQ(r.err, "Specified configuration directory does not exist, exiting now\n");

    const fs::path empty = fs::path(w.root.path()) / "empty-config";
    fs::create_directories(empty);
    // An existing but empty config directory has no identity file: status 202.
    r = run_client(w, {"--peers", "--config", empty.string()}, env, false);
    EXPECT_EQ(r.status, std::optional<int>(202));
    EXPECT_EQ(r.err, "Identity file not found in specified configuration directory, exiting now\n");

    // 31 hex characters, one short of a 32-character hash: status 203.
    r = run_client(w, {"--status", "--remote", "0123456789abcdef0123456789abcde"}, env);
    EXPECT_EQ(r.status, std::optional<int>(203));
    EXPECT_EQ(r.err, "Invalid remote destination hash: 0123456789abcdef0123456789abcde\n");
    r = run_client(w, {"--break", "xyz"}, env);
    EXPECT_EQ(r.status, std::optional<int>(203));
    EXPECT_EQ(r.err, "Invalid peer destination hash: xyz\n");

    const fs::path short_key = fs::path(w.root.path()) / "short-identity";
    std::ofstream(short_key) << "too short";
    // A file too short to be a key: status 4, with the path named in the message.
    r = run_client(w, {"--status", "--identity", short_key.string()}, env);
    EXPECT_EQ(r.status, std::optional<int>(4));
    EXPECT_TRUE(r.err.starts_with("Could not load the Primary Identity from " + short_key.string()))
        << r.err;
    // None of them made a scratch directory.
    EXPECT_TRUE(scratch_dirs(tmp).empty());
}

}  // namespace
}  // namespace pelmard::test
