// Logging set-up. The level-text filter is pure; everything else is process-wide and is run
// in a child process per case (std/tests/programs/event_log_child.cpp).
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
    for (const auto& [text, filter] : cases)
        EXPECT_EQ(vorlane_std::level_filter_from_text(text), filter) << text;
}

// One text line at each level for the test target, and info and debug for a second one.
const std::vector<std::string> kLines = {
    "log vorlane_std::test debug T-DEBUG",  "log vorlane_std::test info T-INFO",
    "log vorlane_std::test warn T-WARN",    "log vorlane_std::test error T-ERROR",
    "log vorlane_std::other debug O-DEBUG", "log vorlane_std::other info O-INFO",
};

struct Case {
    const char* name;
    Env env;
    std::vector<std::string> set_up;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
};

TEST(LoggingSetUp, LevelsFiltersAndColour) {
    const Case cases[] = {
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
        {"colour by default", {}, {"init info"}, {"\x1b["}, {}},
        {"empty NO_COLOR keeps colour", {{"NO_COLOR", ""}}, {"init info"}, {"\x1b["}, {}},
        {"NO_COLOR removes colour", {{"NO_COLOR", "1"}}, {"init info"}, {"T-INFO"}, {"\x1b["}},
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
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        children.push_back(std::make_unique<Child>(cases[i].env, dir / std::to_string(i)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Child& child = *children[i];
        for (const auto& cmd : c.set_up)
            ASSERT_TRUE(child.run(cmd));
        for (const auto& cmd : kLines)
            ASSERT_TRUE(child.run(cmd));
        child.send("exit");
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(children[i]->wait_exit(30s), 0);
        const std::string err = children[i]->stderr_text();
        for (const auto& s : c.shown)
            EXPECT_NE(err.find(s), std::string::npos) << s << " in:\n" << err;
        for (const auto& s : c.hidden)
            EXPECT_EQ(err.find(s), std::string::npos) << s << " in:\n" << err;
        EXPECT_LE(count_of(err, "cannot open event log"), 1u);
    }
}

TEST(LoggingSetUp, LineHasTimeStampLevelTargetAndMessage) {
    TempDir dir;
    Child child({{"NO_COLOR", "1"}}, dir / "stderr");
    ASSERT_TRUE(child.run("init info"));
    ASSERT_TRUE(child.run("log vorlane_std::test warn disk nearly full"));
    EXPECT_EQ(child.exit(), 0);
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN vorlane_std::test: disk nearly full\n)");
    EXPECT_TRUE(std::regex_match(child.stderr_text(), line)) << child.stderr_text();
}

TEST(LoggingSetUp, LogFileIsNeverColouredAndFallsBackToStandardError) {
    TempDir dir;
    {
        const std::string file = dir / "logfile";
        Child child({}, dir / "stderr");  // colour would be on for standard error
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
        const std::string file = dir / "missing/logfile";
        Child child({{"NO_COLOR", "1"}}, dir / "stderr");
        ASSERT_TRUE(child.run("init_file info " + file));
        ASSERT_TRUE(child.run("log vorlane_std::test info on standard error"));
        EXPECT_EQ(child.exit(), 0);
        const std::string err = child.stderr_text();
        EXPECT_TRUE(err.starts_with("event_log: could not open log file " + file +
                                    " (No such file or directory); logging to stderr\n"))
            << err;
        EXPECT_NE(err.find(" INFO vorlane_std::test: on standard error\n"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    }
    {
        // A log file after set-up is ignored like any second set-up.
        const std::string file = dir / "late";
        Child child({}, dir / "stderr");
        ASSERT_TRUE(child.run("init warn"));
        ASSERT_TRUE(child.run("init_file trace " + file));
        ASSERT_TRUE(child.run("log vorlane_std::test info hidden"));
        EXPECT_EQ(child.exit(), 0);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(child.stderr_text().find("hidden"), std::string::npos);
    }
}

}  // namespace
