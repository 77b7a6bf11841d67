// Loading a configuration file: the choice between the TOML and INI readers, the limits checked
// after either, the steps both readers share, and finding the configuration directory.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "std/src/ini_config/ini_config.hpp"
#include "std/tests/log_capture.hpp"

// Records are written with designated initializers naming only what differs from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorlane_std {
namespace {

namespace fs = std::filesystem;

// Makes a fresh directory under the system temp path for each test or case, and deletes it with
// everything inside when it goes out of scope.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "ini_config_test.XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX inside pattern's own buffer, so pattern holds the
        // real path once the call succeeds.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // Uses the error_code overload so a failed removal cannot throw from the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

    // Creates any missing parent directories and overwrites a file that already exists.
    // ReadFailures and TheBuiltInIniReader rely on the overwrite when they write "config" twice
    // into one directory.
    fs::path write(const fs::path& relative, std::string_view text) const {
        const fs::path p = path_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    fs::path path_;
};

// Stands in for the INI dialect reader: counts its calls and gives a set answer.
struct IniDouble {
    std::expected<Config, std::string> answer;
    int calls = 0;
    // The lambda captures this, so the IniDouble must outlive every reader it hands out. Each call
    // counts itself and returns a copy of answer, whatever text it is given.
    IniReader reader() {
        return [this](std::string_view) {
            ++calls;
            return answer;
        };
    }
};

Config named(std::string_view instance) {
    Config c;
    c.galden.instance_name = std::string(instance);
    return c;
}

// Gives the TOML reader's own error text, so expected messages can embed it exactly. Gives
// "(accepted)" when the text parses as TOML.
std::string toml_error_text(std::string_view text) {
    auto r = Config::from_toml_text(text);
    return r ? std::string("(accepted)") : to_string(r.error());
}

// From the cases: a name ending in ".toml" (case-sensitive, including a file named just ".toml")
// is read as TOML only, and the INI reader is never called. Any other name that holds "[["
// anywhere, even in a comment, goes to the INI reader alone, and its refusal is final. Otherwise a
// text TOML accepts is used without the INI reader. A text TOML refuses goes to the INI reader,
// and if that refuses too the message carries both errors. Empty text gives the default
// configuration.
TEST(ConfigParse, ChoosesTheReader) {
    const std::string ini_text = "[galden]\nshare_instance = Yes\n";  // not TOML: a bare word
    const std::string toml_text = "[galden]\ninstance_name = \"from-toml\"\n";
    const std::string tables_text = "[[peers]]\nname = \"x\"\n";  // TOML, but holds "[["
    const std::string comment_text = "# see [[interfaces]]\n" + toml_text;
    struct Case {
        const char* file;
        std::string text;
        bool ini_accepts;
        std::string expect;  // an instance name, or the error's beginning
        int ini_calls;
    };
    const Case cases[] = {
        {"config.toml", toml_text, true, "from-toml", 0},
        {"config.toml", ini_text, true,
         "Failed to parse TOML config {}: " + toml_error_text(ini_text), 0},
        {"config", tables_text, true, "from-ini", 1},
        {"config", tables_text, false, "Failed to parse INI config {}: ini says no", 1},
        {"config", comment_text, true, "from-ini", 1},
        {"config", ini_text, true, "from-ini", 1},
        {"config", ini_text, false,
         "Failed to parse config {}: not valid Galden INI (ini says no) and not valid TOML (" +
             toml_error_text(ini_text) + ")",
         1},
        {"config", toml_text, true, "from-toml", 0},
        {"config", toml_text, false, "from-toml", 0},
        {"config", "", true, "default", 0},
        {"config.ini", toml_text, true, "from-toml", 0},
        {"config.TOML", ini_text, true, "from-ini", 1},
        {".toml", ini_text, true, "Failed to parse TOML config", 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path path = dir.write(c.file, c.text);
        SCOPED_TRACE(fmt::format("{}: {}", c.file, c.text));
        IniDouble ini;
        if (c.ini_accepts)
            ini.answer = named("from-ini");
        else
            ini.answer = std::unexpected(std::string("ini says no"));
        // The reader is injected, so ini.calls shows whether, and how often, parse consulted the
        // INI route.
        auto r = Config::parse(path, ini.reader());
        EXPECT_EQ(ini.calls, c.ini_calls);
        // An expectation starting with "Failed" is a format pattern whose {} takes the file's
        // path. It is compared as a prefix because the ".toml" case names only the message's
        // start. fmt::runtime is needed because the pattern is not a compile-time string.
        if (c.expect.starts_with("Failed")) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().starts_with(fmt::format(fmt::runtime(c.expect), path.string())))
                << r.error();
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->galden.instance_name, c.expect);
        }
    }
}

TEST(ConfigParse, TheBuiltInIniReader) {
    TempDir dir;
    const fs::path good = dir.write("config",
                                    "[galden]\nshare_instance = Yes\n[[x]]\n"
                                    "type = UDPInterface\ndiscoverable = yes\n");
    // Without a reader argument, parse uses the built-in INI reader. The discoverable UDPInterface
    // then gets "gateway" from the default-mode step.
    auto r = Config::parse(good);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->galden.shared_instance);
    EXPECT_EQ(r->interfaces.at("x").mode, "gateway");

    const fs::path bad = dir.write("config", "[[x]]\n\nnot a key line\n");
    r = Config::parse(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("Failed to parse INI config {}: Invalid line 3 ('not a key "
                                     "line'): matched as neither section nor keyword",
                                     bad.string()));
}

TEST(ConfigParse, ReadFailures) {
    TempDir dir;
    const fs::path bad_utf8 = dir.write("config", "[galden]\ninstance_name = \"\xC3\x28\"\n");
    fs::create_directories(dir.path() / "adir");
    // Larger than any machine this runs on holds in memory (sparse): refused by its size.
    const fs::path huge = dir.write("huge", "");
    // 1 << 41 bytes is 2 TiB. The file is sparse, so it takes no disk space, yet its reported size
    // is refused before any reading.
    fs::resize_file(huge, std::uintmax_t{1} << 41);
    // A writer that never stops, as a FIFO may have.
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The jthread joins when the test ends. Its open on the FIFO blocks until some reader opens
    // the other end.
    std::jthread writer([&] {
        // The reader's going ends the writing with EPIPE, not with the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // The signal mask applies to this thread only. The write here raises SIGPIPE in this
        // thread, where it is blocked.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::string chunk(65536, '#');
        // Writes until a write fails, which happens once every reader has closed the FIFO.
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::close(fd);
    });
    // Should the test end before reading the FIFO, a reader that comes and goes frees the writer.
    struct ReleaseWriter {
        const fs::path& fifo;
        // A nonblocking read-side open lets the writer's blocking open return, and the immediate
        // close then makes its writes fail. release is declared after writer, so it is destroyed
        // first; were the order reversed, the jthread's join would wait forever on a writer stuck
        // in open.
        ~ReleaseWriter() { ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); }
    } release{fifo};
    const fs::path ceiling_plus_one = dir.write("long", "");
    // 4 << 20 is 4 MiB (4194304 bytes), so this file is one byte past the ceiling.
    fs::resize_file(ceiling_plus_one, (std::uintmax_t{4} << 20) + 1);
    const std::string kTooLarge =
        "Failed to read config: File too large (a configuration file holds at most 4 MiB)";
    struct Case {
        fs::path path;
        std::string message;
    };
    const Case cases[] = {
        {dir.path() / "missing", "Failed to read config: No such file or directory"},
        {dir.path() / "adir", "Failed to read config: Is a directory"},
        {bad_utf8, "Failed to read config: stream did not contain valid UTF-8"},
        {huge, kTooLarge},
        // Their size on disk is 0: only the reading can stop them.
        {"/dev/zero", kTooLarge},
        {fifo, kTooLarge},
        {ceiling_plus_one, kTooLarge},
    };
    for (const Case& c : cases) {
        // The reader accepts everything, so only the file reading itself can make these calls
        // fail. For "missing" and "adir" the message ends with the system's error text.
        auto r = Config::parse(c.path, [](std::string_view) { return Config{}; });
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error(), c.message);
    }
}

// The floors and value limits hold whichever reader made the configuration.
TEST(ConfigParse, Limits) {
    const std::string iface = "[interfaces.a]\ntype = \"ErmoMultiInterface\"\n";
    const std::string sub = iface + "[[interfaces.a.subinterfaces]]\nname = \"p0\"\n";
    struct Case {
        std::string toml;
        std::string message;  // empty: accepted
    };
    // Each limit is probed on both sides of its edge: 4 and 5 s, 0 and 1 s, ifac_size 0, 1, 64 and
    // 65. 1e39 overflows a float, so its message reports inf. A negative value is printed with one
    // decimal (-1.0), and 0 is a valid cap.
    const Case cases[] = {
        {"[galden]\nmgmt_announce_interval_secs = 4",
         "mgmt_announce_interval_secs = 4 is below the floor of 5 s"},
        {"[galden]\nmgmt_announce_interval_secs = 5", ""},
        {"[galden]\nflush_interval_secs = 0", "flush_interval_secs = 0 is below the floor of 1 s"},
        {"[galden]\nflush_interval_secs = 1", ""},
        {iface + "ifac_size = 0", "interface 'a': ifac_size 0 is out of range (1-64)"},
        {iface + "ifac_size = 1", ""},
        {iface + "ifac_size = 64", ""},
        {iface + "ifac_size = 65", "interface 'a': ifac_size 65 is out of range (1-64)"},
        {iface + "announce_cap = nan",
         "interface 'a': announce_cap = NaN is not a finite, non-negative number"},
        {iface + "announce_cap = inf",
         "interface 'a': announce_cap = inf is not a finite, non-negative number"},
        {iface + "announce_cap = 1e39",  // beyond the float range
         "interface 'a': announce_cap = inf is not a finite, non-negative number"},
        {iface + "announce_cap = -1",
         "interface 'a': announce_cap = -1.0 is not a finite, non-negative number"},
        {iface + "announce_cap = 250", ""},
        {iface + "announce_cap = 0", ""},
        {iface + "airtime_limit_short = nan",
         "interface 'a': airtime_limit_short = NaN is not a finite, non-negative number"},
        {iface + "airtime_limit_short = -1",
         "interface 'a': airtime_limit_short = -1.0 is not a finite, non-negative number"},
        {iface + "airtime_limit_short = 15", ""},
        {iface + "airtime_limit_long = -inf",
         "interface 'a': airtime_limit_long = -inf is not a finite, non-negative number"},
        {iface + "airtime_limit_long = 1.5", ""},
        {sub + "airtime_limit_short = -0.5",
         "interface 'a' subinterface 'p0': airtime_limit_short = -0.5 is not a finite, "
         "non-negative number"},
        {sub + "airtime_limit_long = nan",
         "interface 'a' subinterface 'p0': airtime_limit_long = NaN is not a finite, "
         "non-negative number"},
        {sub + "airtime_limit_long = 15\nairtime_limit_short = 15", ""},
        // What the reader leaves alone passes: `respawn_delay` and `discovery_interval` are
        // their consumers' to judge.
        {iface + "respawn_delay = nan\ndiscovery_interval = -1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        TempDir dir;
        // Named config.toml, so every case goes through the TOML reader.
        const fs::path path = dir.write("config.toml", c.toml);
        auto r = Config::parse(path);
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            ASSERT_FALSE(r.has_value());
            // Limit failures use the "Invalid config <path>: " prefix, not the "Failed to parse"
            // ones.
            EXPECT_EQ(r.error(), fmt::format("Invalid config {}: {}", path.string(), c.message));
        }
    }

    // The same checks after the INI reader.
    TempDir dir;
    // The file's text is ignored here: the injected reader returns from_ini whatever it is given,
    // so the limits are checked on INI-made results.
    const fs::path path = dir.write("config", "[[a]]\n");
    Config from_ini;
    from_ini.galden.flush_interval_secs = 0;
    auto r = Config::parse(path, [&](std::string_view) { return from_ini; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              fmt::format("Invalid config {}: flush_interval_secs = 0 is below the floor of 1 s",
                          path.string()));
    from_ini = Config{};
    from_ini.galden.mgmt_announce_interval_secs = 4;
    EXPECT_FALSE(Config::parse(path, [&](std::string_view) { return from_ini; }));
    // The announce floor check can also be called directly: it returns an expected that holds the
    // message on failure and is truthy at 5.
    EXPECT_EQ(check_mgmt_announce_floor(4).error(),
              "mgmt_announce_interval_secs = 4 is below the floor of 5 s");
    EXPECT_TRUE(check_mgmt_announce_floor(5));
}

// Default modes are applied after either reader. A discoverable TCPServerInterface becomes
// "gateway" and a discoverable ErmoInterface becomes "access_point", even when the INI reader
// already returned the map.
TEST(ConfigParse, EveryReaderGetsDefaultModes) {
    TempDir dir;
    const fs::path toml = dir.write("config.toml",
                                    "[interfaces.s]\ntype = \"TCPServerInterface\"\n"
                                    "discoverable = true\n");
    auto from_toml = Config::parse(toml);
    ASSERT_TRUE(from_toml.has_value()) << from_toml.error();
    EXPECT_EQ(from_toml->interfaces.at("s").mode, "gateway");

    const fs::path ini = dir.write("config", "[[r]]\n");
    Config answer;
    answer.interfaces["r"] = InterfaceConfig{.type = "ErmoInterface", .discoverable = true};
    auto from_ini = Config::parse(ini, [&](std::string_view) { return answer; });
    ASSERT_TRUE(from_ini.has_value()) << from_ini.error();
    EXPECT_EQ(from_ini->interfaces.at("r").mode, "access_point");
}

TEST(ConfigModes, ApplyDefaultInterfaceModes) {
    struct Case {
        const char* type;
        bool discoverable;
        std::optional<std::string> mode;
        std::optional<std::string> expect;
        const char* word;  // in the log line; null: nothing logged
    };
    // Only a discoverable entry whose mode is unset gets one. An empty string counts as set and is
    // kept. Exactly "ErmoMultiInterface" or "ErmoInterface" gets access_point (logged as "AP").
    // Every other type gets gateway, including a lower-case spelling of an Ermo type.
    const Case cases[] = {
        {"ErmoMultiInterface", true, std::nullopt, "access_point", "AP"},
        {"ErmoInterface", true, std::nullopt, "access_point", "AP"},
        {"TCPServerInterface", true, std::nullopt, "gateway", "gateway"},
        {"ermointerface", true, std::nullopt, "gateway", "gateway"},
        {"ErmoInterface", true, "", "", nullptr},
        {"ErmoInterface", true, "roaming", "roaming", nullptr},
        {"ErmoInterface", false, std::nullopt, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::map<std::string, InterfaceConfig> interfaces;
        // The name field differs from the map key so the test can show the log line names the key.
        interfaces["the key"] = InterfaceConfig{
            .name = "own name", .type = c.type, .mode = c.mode, .discoverable = c.discoverable};
        // Captures the lines logged for this target from here until logs is destroyed at the end
        // of the iteration.
        LogCapture logs(kIniConfigTarget);
        apply_default_interface_modes(interfaces);
        EXPECT_EQ(interfaces.at("the key").mode, c.expect);
        std::vector<std::string> expected_lines;
        if (c.word)
            expected_lines.push_back(
                fmt::format("info vorlane_std::ini_config: Discovery enabled on interface the key "
                            "without gateway or AP mode. Auto-configured to {} mode.",
                            c.word));
        EXPECT_EQ(logs.lines(), expected_lines);

        // A second run changes nothing and says nothing.
        const auto once = interfaces;
        // Once a mode is set, the entry no longer qualifies, so a second run changes nothing and
        // logs nothing.
        apply_default_interface_modes(interfaces);
        EXPECT_EQ(interfaces, once);
        EXPECT_EQ(logs.lines(), expected_lines);
    }
}

TEST(ConfigModes, RetainSupportedInterfaces) {
    std::map<std::string, InterfaceConfig> interfaces;
    for (std::string_view type : SUPPORTED_INTERFACE_TYPES)
        interfaces[std::string(type) + " one"] = InterfaceConfig{.type = std::string(type)};
    interfaces["foo"] = InterfaceConfig{.type = "FooInterface"};
    interfaces["lower"] = InterfaceConfig{.type = "tcpclientinterface"};
    interfaces["backbone"] = InterfaceConfig{.type = "BackboneInterface"};

    LogCapture logs(kIniConfigTarget);
    // Types are matched case-sensitively. Each dropped entry gets one warning, and the warnings
    // come in the map's key order, which is why backbone, foo and lower appear alphabetically.
    const auto kept = retain_supported_interfaces(interfaces);
    // Exactly one entry per supported type survives, so nothing else is kept.
    EXPECT_EQ(kept.size(), SUPPORTED_INTERFACE_TYPES.size());
    for (std::string_view type : SUPPORTED_INTERFACE_TYPES)
        EXPECT_TRUE(kept.contains(std::string(type) + " one")) << type;
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "warn vorlane_std::ini_config: Skipping unsupported interface type "
                                "'BackboneInterface' for 'backbone'",
                                "warn vorlane_std::ini_config: Skipping unsupported interface type "
                                "'FooInterface' for 'foo'",
                                "warn vorlane_std::ini_config: Skipping unsupported interface type "
                                "'tcpclientinterface' for 'lower'",
                            }));
}

TEST(ConfigModes, HopsAndLossInAnyCase) {
    EXPECT_TRUE(is_hops_and_loss("hops_and_loss"));
    EXPECT_TRUE(is_hops_and_loss("HOPS_and_Loss"));
    // The match ignores case but nothing else: spaces, hyphens, a trailing blank and the empty
    // string are all refused.
    for (std::string_view other : {"hops and loss", "hops", "hops_and_loss ", "hops-and-loss", ""})
        EXPECT_FALSE(is_hops_and_loss(other)) << other;
}

// ---- The configuration directory, decided in child processes under a chosen environment ----

constexpr const char* kProbeRoot = "VORLANE_TEST_CONFIG_DIR_ROOT";
// These variables carry the system directory and the result file to the child. Their absence is
// how a normal run skips the probe.
constexpr const char* kProbeOut = "VORLANE_TEST_CONFIG_DIR_OUT";

// Run only as a child of DefaultConfigDir below: writes default_config_dir() for the system
// directory it is given to the file it is given.
TEST(ConfigDirProbe, Child) {
    const char* root = std::getenv(kProbeRoot);
    const char* out = std::getenv(kProbeOut);
    if (root == nullptr || out == nullptr) GTEST_SKIP() << "run by DefaultConfigDir";
    // The child's only output is the chosen path, written with no trailing newline, so the
    // parent's read gives it as is.
    std::ofstream(out) << default_config_dir(root).string();
}

// default_config_dir(root) as decided by a child with exactly `env` as its environment and
// `cwd` as its working directory.
std::string config_dir_in_child(const fs::path& root, const fs::path& cwd,
                                std::vector<std::string> env) {
    TempDir scratch;
    const fs::path out = scratch.path() / "result";
    // env becomes the child's whole environment, so the probe variables must be appended to it.
    env.push_back(fmt::format("{}={}", kProbeRoot, root.string()));
    env.push_back(fmt::format("{}={}", kProbeOut, out.string()));
    // ASAN_OPTIONS is forwarded because execve gives the child no other variables from the parent.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        env.push_back(fmt::format("ASAN_OPTIONS={}", asan));
    // envp points into the strings of env, which stays alive in this frame until after execve.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Re-runs this same test binary, found through the Linux /proc path, filtered to the probe
    // test.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ConfigDirProbe.Child";
    char* argv[] = {self.data(), filter.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Silences the child's gtest output so it does not mix with the parent's.
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
        // The child runs in cwd, so the test can show the working directory is never searched. If
        // chdir or execve fails, _exit(127) ends the child without running the parent's
        // destructors or atexit handlers.
        if (::chdir(cwd.c_str()) == 0) ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that skipped or never wrote still exits 0, but then the file read below gives an
    // empty string, and the caller's comparison fails.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the child should answer without HOME: the password-database home's places, or the
// system directory when the user has no absolute home there.
std::string expected_without_home(const fs::path& root) {
    // Repeats the child's rule for the case without HOME: a missing password entry, or one whose
    // home is not absolute, falls back to root.
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') return root.string();
    const fs::path home = pw->pw_dir;
    std::error_code ec;
    // The error_code overload makes a home that cannot be inspected count as holding no file,
    // instead of throwing.
    if (fs::is_regular_file(home / ".config/galden/config", ec))
        return (home / ".config/galden").string();
    return (home / ".galden").string();
}

// The search order shown: root/config if it is a regular file after following links, then
// HOME/.config/galden if its config is a regular file, then HOME/.galden. A dangling link or a
// directory named config falls through to the next step.
TEST(DefaultConfigDir, FollowsTheSearchOrder) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path work = t.path() / "work";
    fs::create_directories(home);
    // A configuration planted in the working directory, which must never be found.
    t.write("work/.galden/config", "[[x]]\n");
    t.write("work/.config/galden/config", "[[x]]\n");
    const std::string home_env = "HOME=" + home.string();

    const fs::path empty_root = t.path() / "etc-empty";
    fs::create_directories(empty_root);
    // HOME honoured: no user directory yet, then the .config one once it holds a config file.
    EXPECT_EQ(config_dir_in_child(empty_root, work, {home_env}), (home / ".galden").string());
    // An empty file is enough: only being a regular file matters, not its content.
    t.write("home/.config/galden/config", "");
    EXPECT_EQ(config_dir_in_child(empty_root, work, {home_env}),
              (home / ".config/galden").string());

    // The system directory first, when its "config" is a regular file, through symbolic links.
    const fs::path file_root = t.path() / "etc-file";
    t.write("etc-file/config", "");
    EXPECT_EQ(config_dir_in_child(file_root, work, {home_env}), file_root.string());
    const fs::path link_root = t.path() / "etc-link";
    fs::create_directories(link_root);
    fs::create_symlink(file_root / "config", link_root / "config");
    EXPECT_EQ(config_dir_in_child(link_root, work, {home_env}), link_root.string());
    const fs::path dangling_root = t.path() / "etc-dangling";
    fs::create_directories(dangling_root);
    fs::create_symlink(t.path() / "nowhere", dangling_root / "config");
    EXPECT_EQ(config_dir_in_child(dangling_root, work, {home_env}),
              (home / ".config/galden").string());
    const fs::path dir_root = t.path() / "etc-dir";
    fs::create_directories(dir_root / "config");
    EXPECT_EQ(config_dir_in_child(dir_root, work, {home_env}), (home / ".config/galden").string());

    // Without HOME (unset or empty) the password database gives the home, never the working
    // directory.
    const std::string expected = expected_without_home(empty_root);
    EXPECT_EQ(config_dir_in_child(empty_root, work, {}), expected);
    // An empty HOME is treated the same as an unset one.
    EXPECT_EQ(config_dir_in_child(empty_root, work, {"HOME="}), expected);
    // Guards the expectation itself, so it can never pass by naming the working directory.
    EXPECT_EQ(expected.find(work.string()), std::string::npos);
}

}  // namespace
}  // namespace vorlane_std
