// Logging set-up. The level-text filter is pure; everything else is process-wide and is run
// in a child process per case (std/tests/programs/event_log_child.cpp).
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "std/src/event_log/logging.hpp"
#include "std/tests/process_util.hpp"

using namespace vorlane_core;
using namespace vorlane_std::test;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Each case's text goes through the pure parser: surrounding spaces are trimmed, a bare level
// becomes a directive with an empty target, and "target=level" adds one target, while any part
// with an unknown level or an empty target is dropped on its own. So
// "warn,nonsense,x=loud,=info,y=error" keeps only Warn and y=Error, and both "" and "verbose"
// yield an empty filter.
TEST(LevelFilter, KeepsThePartsThatParse) {
    using D = log::Directive;
    const std::pair<std::string_view, std::vector<D>> cases[] = {
        {"warn", {{"", log::Level::Warn}}},
        {" debug ", {{"", log::Level::Debug}}},
        {"info,vorlane_core::transport=trace",
         {{"", log::Level::Info}, {"vorlane_core::transport", log::Level::Trace}}},
        {"warn,nonsense,x=loud,=info,y=error", {{"", log::Level::Warn}, {"y", log::Level::Error}}},
        {"", {}},
        {"verbose", {}},
    };
    // Streaming the text names the failing case, since all the cases share one loop.
    for (const auto& [text, filter] : cases)
        EXPECT_EQ(vorlane_std::level_filter_from_text(text), filter) << text;
}

// One text line at each level for the test target, and info and debug for a second one.
const std::vector<std::string> kLines = {
    "log vorlane_std::test debug T-DEBUG",  "log vorlane_std::test info T-INFO",
    "log vorlane_std::test warn T-WARN",    "log vorlane_std::test error T-ERROR",
    "log vorlane_std::other debug O-DEBUG", "log vorlane_std::other info O-INFO",
};

// One child's run: env is its environment, set_up holds the commands sent before the kLines, and
// shown and hidden list substrings that must or must not appear in its standard error.
struct SetUpCase {
    const char* name;
    Env env;
    std::vector<std::string> set_up;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
};

TEST(LoggingSetUp, LevelsFiltersAndColour) {
    // The cases pin down a contrast. In the level text, a part that fails to parse is dropped and
    // the rest is kept, so "nonsense,vorlane_std::other=info" still shows T-ERROR but not T-WARN.
    // In SPDLOG_LEVEL, one bad part makes the whole variable ignored, and the level text applies
    // instead. A second init never lowers the level that the first one set.
    const SetUpCase cases[] = {
        {"level text", {}, {"init warn"}, {"T-WARN", "T-ERROR"}, {"T-INFO", "T-DEBUG", "O-INFO"}},
        {"filter variable replaces the level text",
         {{"SPDLOG_LEVEL", "debug"}},
         {"init warn"},
         {"T-DEBUG", "T-INFO", "O-DEBUG"},
         {}},
        {"filter variable per target",
         {{"SPDLOG_LEVEL", "warn,vorlane_std::other=debug"}},
         {"init trace"},
         {"T-WARN", "O-DEBUG"},
         {"T-INFO"}},
        {"invalid filter variable ignored whole",
         {{"SPDLOG_LEVEL", "debug,vorlane_std::other=loud"}},
         {"init warn"},
         {"T-WARN"},
         {"T-INFO", "T-DEBUG", "O-DEBUG"}},
        {"level text with parts that do not parse",
         {},
         {"init nonsense,vorlane_std::other=info"},
         {"T-ERROR", "O-INFO"},
         {"T-WARN", "O-DEBUG"}},
        {"no colour in a file", {}, {"init info"}, {"T-INFO"}, {"\x1b"}},
        {"a second set-up changes nothing",
         {},
         {"init warn", "init trace"},
         {"T-WARN"},
         {"T-INFO"}},
        {"event records stay out of the text below debug",
         {},
         {"init info", "events 1"},
         {"T-INFO"},
         {"TEST_EVENT"}},
        {"an empty event-log path adds the layer, which cannot open it",
         {{"VORLANE_EVENT_LOG", ""}},
         {"init info", "events 2"},
         {"VORLANE_EVENT_LOG=: cannot open event log: No such file or directory"},
         {}},
    };
    // Started together: most of a child's time is its start-up and exit.
    TempDir dir;
    // Each Child is held through unique_ptr, so it keeps its address while the vector grows.
    std::vector<std::unique_ptr<Child>> children;
    // The second argument names where the child's standard error goes; here it is one file per
    // case, named by the case's index.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        children.push_back(std::make_unique<Child>(cases[i].env, dir / std::to_string(i)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const SetUpCase& c = cases[i];
        SCOPED_TRACE(c.name);
        Child& child = *children[i];
        // A failed command returns from the whole test at once, so later cases are not driven.
        for (const auto& cmd : c.set_up)
            ASSERT_TRUE(child.run(cmd));
        for (const auto& cmd : kLines)
            ASSERT_TRUE(child.run(cmd));
        // exit is sent without waiting for an answer, so the children shut down together and are
        // only waited on in the next loop.
        child.send("exit");
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const SetUpCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each child must exit with status 0 within 30 seconds before its output is checked.
        EXPECT_EQ(children[i]->wait_exit(30s), 0);
        const std::string err = children[i]->stderr_text();
        for (const auto& s : c.shown)
            EXPECT_NE(err.find(s), std::string::npos) << s << " in:\n" << err;
        for (const auto& s : c.hidden)
            EXPECT_EQ(err.find(s), std::string::npos) << s << " in:\n" << err;
        // However a case uses event logging, a failure to open the event log is reported at most
        // once per child.
        EXPECT_LE(count_of(err, "cannot open event log"), 1u);
    }
}

// Standard error on a terminal is coloured unless NO_COLOR says otherwise; a pipe never is.
TEST(LoggingSetUp, ColourOnlyOnATerminal) {
    // One pseudo-terminal case: the child's environment, whether its output must carry colour, and
    // the two ends that openpty opens, with -1 marking an end not yet opened.
    struct Terminal {
        Env env;
        bool coloured;
        int master = -1;
        int slave = -1;
        std::unique_ptr<Child> child = nullptr;
        Terminal(Env e, bool c) : env(std::move(e)), coloured(c) {}
    };
    // An empty NO_COLOR still leaves colour on; only a non-empty value turns it off.
    Terminal terminals[] = {{{}, true}, {{{"NO_COLOR", ""}}, true}, {{{"NO_COLOR", "1"}}, false}};
    // Started together: most of a child's time is its start-up and exit.
    for (auto& t : terminals) {
        char name[64];
        // openpty writes the slave device's path into name, and the child is given that path as
        // its standard error.
        ASSERT_EQ(::openpty(&t.master, &t.slave, name, nullptr, nullptr), 0);
        t.child = std::make_unique<Child>(t.env, name);
    }
    TempDir dir;
    // The fourth child writes to a FIFO, so its standard error is a pipe rather than a terminal.
    FifoReader pipe(dir / "pipe");
    Child piped({}, dir / "pipe");

    // All four children get the same set-up and one warn line, and each is sent exit before any of
    // them is waited on.
    for (Child* child :
         {terminals[0].child.get(), terminals[1].child.get(), terminals[2].child.get(), &piped}) {
        ASSERT_TRUE(child->run("init info"));
        ASSERT_TRUE(child->run("log vorlane_std::test warn T-WARN"));
        child->send("exit");
    }
    for (auto& t : terminals) {
        SCOPED_TRACE(t.env.empty() ? "NO_COLOR unset" : "NO_COLOR=" + t.env[0].second);
        EXPECT_EQ(t.child->wait_exit(30s), 0);
        // The child wrote its line before it answered; the terminal holds it.
        std::string seen;
        (void)wait_until(
            [&] {
                // With a zero timeout, poll returns at once, so the lambda never blocks;
                // wait_until keeps calling it until a full line has gathered in seen or 10 seconds
                // pass.
                pollfd p{t.master, POLLIN, 0};
                char buf[4096];
                if (::poll(&p, 1, 0) == 1)
                    if (const ssize_t n = ::read(t.master, buf, sizeof buf); n > 0)
                        seen.append(buf, static_cast<std::size_t>(n));
                return seen.find('\n') != std::string::npos;
            },
            10s);
        ::close(t.slave);
        ::close(t.master);
        EXPECT_NE(seen.find("T-WARN"), std::string::npos) << seen;
        // Colour is judged by whether any escape byte reached the terminal.
        EXPECT_EQ(seen.find('\x1b') != std::string::npos, t.coloured) << seen;
    }
    EXPECT_EQ(piped.wait_exit(30s), 0);
    ASSERT_TRUE(pipe.read_to_end(10s));
    // There must be exactly one line, so the set-up wrote nothing else to the pipe.
    ASSERT_EQ(pipe.lines().size(), 1u);
    EXPECT_NE(pipe.lines()[0].find("T-WARN"), std::string::npos);
    EXPECT_EQ(pipe.lines()[0].find('\x1b'), std::string::npos) << pipe.lines()[0];
}

TEST(LoggingSetUp, LineHasTimeStampLevelTargetAndMessage) {
    TempDir dir;
    Child child({{"NO_COLOR", "1"}}, dir / "stderr");
    ASSERT_TRUE(child.run("init info"));
    ASSERT_TRUE(child.run("log vorlane_std::test warn disk nearly full"));
    EXPECT_EQ(child.exit(), 0);
    // regex_match must cover the whole standard error, so this line is the only output: a UTC time
    // stamp with six fractional digits, two spaces, the level, the target followed by a colon, and
    // the message.
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN vorlane_std::test: disk nearly full\n)");
    EXPECT_TRUE(std::regex_match(child.stderr_text(), line)) << child.stderr_text();
}

// The three scopes share one temporary directory, and each child's standard error goes to the file
// "stderr" in it.
TEST(LoggingSetUp, LogFileIsNeverColouredAndFallsBackToStandardError) {
    TempDir dir;
    {
        const std::string file = dir / "logfile";
        Child child({}, dir / "stderr");
        // With a log file, lines go only there: standard error stays empty, and the debug line
        // stays below the info level.
        ASSERT_TRUE(child.run("init_file info " + file));
        ASSERT_TRUE(child.run("log vorlane_std::test info to the file"));
        ASSERT_TRUE(child.run("log vorlane_std::test debug not shown"));
        EXPECT_EQ(child.exit(), 0);
        const std::string text = read_file(file);
        EXPECT_NE(text.find(" INFO vorlane_std::test: to the file\n"), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ(text.find("not shown"), std::string::npos);
        EXPECT_EQ(child.stderr_text(), "");
    }
    {
        // The parent directory does not exist, so the log file cannot be opened.
        const std::string file = dir / "missing/logfile";
        Child child({{"NO_COLOR", "1"}}, dir / "stderr");
        ASSERT_TRUE(child.run("init_file info " + file));
        ASSERT_TRUE(child.run("log vorlane_std::test info on standard error"));
        EXPECT_EQ(child.exit(), 0);
        const std::string err = child.stderr_text();
        // The fallback notice comes first, naming the path and the system error, and ordinary
        // lines follow it on standard error.
        EXPECT_TRUE(err.starts_with("event_log: could not open log file " + file +
                                    " (No such file or directory); logging to stderr\n"))
            << err;
        EXPECT_NE(err.find(" INFO vorlane_std::test: on standard error\n"), std::string::npos);
        // Falling back does not create the missing directory.
        EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    }
    {
        // A log file after set-up is ignored like any second set-up.
        const std::string file = dir / "late";
        Child child({}, dir / "stderr");
        ASSERT_TRUE(child.run("init warn"));
        // init_file after init counts as a second set-up: the file is never created and the trace
        // level is not applied, so an info line stays hidden under warn.
        ASSERT_TRUE(child.run("init_file trace " + file));
        ASSERT_TRUE(child.run("log vorlane_std::test info hidden"));
        EXPECT_EQ(child.exit(), 0);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(child.stderr_text().find("hidden"), std::string::npos);
    }
}

}  // namespace
