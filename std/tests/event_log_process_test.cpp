// The process-wide event log, through child processes: the sink and the node label exist once
// per process, so each case runs in a child of its own (std/tests/programs/event_log_child.cpp).
// A FIFO in place of the file, read at the test's pace, stands in for a slow disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "std/src/event_log/sink.hpp"
#include "std/tests/process_util.hpp"

using namespace vorlane_std::test;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kWriterComm(vorlane_std::kEventLogWriterThreadName.substr(0, 15));

bool has_writer_thread(const Child& c) {
    auto names = c.thread_names();
    return std::find(names.begin(), names.end(), kWriterComm) != names.end();
}

// The value of ` name=` in a line, as a number.
std::uint64_t number_field(const std::string& line, std::string_view name) {
    const std::string key = " " + std::string(name) + "=";
    auto at = line.find(key);
    if (at == std::string::npos) return 0;
    return std::stoull(line.substr(at + key.size()));
}

bool is_event(const std::string& line) {
    return line.starts_with("TEST_EVENT ");
}

std::size_t count_events(const std::vector<std::string>& lines) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), is_event));
}

std::vector<std::string> lines_of_kind(const std::vector<std::string>& lines,
                                       std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.starts_with(std::string(kind) + " ")) out.push_back(l);
    return out;
}

// A child whose event log is a FIFO that the test reads at its own pace.
struct FifoChild {
    TempDir dir;
    FifoReader reader{dir / "events"};
    Child child{{{"VORLANE_EVENT_LOG", dir / "events"}}, dir / "stderr"};
};

TEST(EventLogProcess, SyncVariableChoosesBetweenWriterThreadAndBlockingWrites) {
    struct Case {
        std::optional<std::string> sync;
        bool threaded;
    };
    const Case cases[] = {{std::nullopt, true}, {"0", true},   {"", false},
                          {"1", false},         {"00", false}, {"no", false}};
    TempDir dir;
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Env env = {{"VORLANE_EVENT_LOG", dir / fmt::format("events{}", i)}};
        if (cases[i].sync) env.emplace_back("VORLANE_EVENT_LOG_SYNC", *cases[i].sync);
        children.push_back(std::make_unique<Child>(env, dir / fmt::format("stderr{}", i)));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].sync ? "\"" + *cases[i].sync + "\"" : "unset");
        Child& c = *children[i];
        const std::string file = dir / fmt::format("events{}", i);
        ASSERT_TRUE(c.run("init info"));
        // Set-up opens nothing; the first line does.
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_FALSE(has_writer_thread(c));
        ASSERT_TRUE(c.run("events 1"));
        EXPECT_EQ(has_writer_thread(c), cases[i].threaded);
        if (!cases[i].threaded) {
            EXPECT_EQ(split_lines(read_file(file)).size(), 1u);  // written by the caller
        }
        c.send("exit");
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].sync ? "\"" + *cases[i].sync + "\"" : "unset");
        EXPECT_EQ(children[i]->wait_exit(30s), 0);
        const auto lines = split_lines(read_file(dir / fmt::format("events{}", i)));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("TEST_EVENT node=local iface=tcp_0 seq=0 t=")) << lines[0];
        EXPECT_EQ(children[i]->stderr_text(), "");
    }
}

TEST(EventLogProcess, NodeLabelComesFromTheEnvironment) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "node=local "},
        {"", "node= "},
        {"gw 1=x", "node=gw_1_x "},
        {"\xFF", "node=local "},  // not valid text
    };
    TempDir dir;
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Env env = {{"VORLANE_EVENT_LOG", dir / fmt::format("events{}", i)},
                   {"VORLANE_EVENT_LOG_SYNC", "1"}};
        if (cases[i].first) env.emplace_back("VORLANE_EVENT_NODE", *cases[i].first);
        children.push_back(std::make_unique<Child>(env, dir / fmt::format("stderr{}", i)));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(children[i]->run("init info"));
        ASSERT_TRUE(children[i]->run("events 1"));
        const std::string text = read_file(dir / fmt::format("events{}", i));
        EXPECT_TRUE(text.starts_with("TEST_EVENT " + cases[i].second)) << text;
    }
}

TEST(EventLogProcess, LinesWithoutAKindOpenNothing) {
    TempDir dir;
    const std::string file = dir / "events";
    Child c({{"VORLANE_EVENT_LOG", file}}, dir / "stderr");
    ASSERT_TRUE(c.run("init info"));
    ASSERT_TRUE(c.run("log vorlane_std::test warn a plain line"));
    ASSERT_TRUE(c.run("no_kind"));
    EXPECT_FALSE(has_writer_thread(c));
    EXPECT_EQ(c.exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_NE(c.stderr_text().find("a plain line"), std::string::npos);
}

TEST(EventLogProcess, AnUnopenableFileIsReportedOnceAndDisablesTheLog) {
    TempDir dir;
    const std::string paths[] = {dir / "missing/events", ""};
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < std::size(paths); ++i)
        children.push_back(std::make_unique<Child>(Env{{"VORLANE_EVENT_LOG", paths[i]}},
                                                   dir / fmt::format("stderr{}", i)));
    for (std::size_t i = 0; i < std::size(paths); ++i) {
        Child& c = *children[i];
        ASSERT_TRUE(c.run("init info"));
        ASSERT_TRUE(c.run("events 3"));
        EXPECT_FALSE(has_writer_thread(c));
        EXPECT_EQ(c.exit(), 0);
        EXPECT_EQ(c.stderr_text(),
                  "VORLANE_EVENT_LOG=" + paths[i] +
                      ": cannot open event log: No such file or directory \u2014 event logging "
                      "disabled for this process\n");
    }
}

TEST(EventLogProcess, AFullQueueDropsLinesAndTheNextBatchReportsTheRunningTotal) {
    FifoChild f;
    Child& c = f.child;
    FifoReader& reader = f.reader;
    ASSERT_TRUE(c.run("init info"));

    // Nobody reads: the pipe fills, the writer stalls on it and the queue fills behind it.
    const std::size_t burst = 40000;
    ASSERT_TRUE(c.run("events 40000"));
    std::uint64_t dropped = 0;
    auto phase_done = [&](std::size_t reports, std::size_t events_sent) {
        return [&, reports, events_sent](const std::vector<std::string>& lines) {
            auto drops = lines_of_kind(lines, "EVENT_LOG_DROPPED");
            if (drops.size() < reports) return false;
            dropped = number_field(drops.back(), "n");
            return count_events(lines) + dropped >= events_sent;
        };
    };
    // Drops can also begin while the writer still has room in the pipe, so one burst may be
    // reported in more than one batch, each with the grown total.
    auto reports = [&] { return lines_of_kind(reader.lines(), "EVENT_LOG_DROPPED"); };
    ASSERT_TRUE(reader.read_until(phase_done(1, burst)));
    const std::size_t first_reports = reports().size();
    const std::uint64_t first_total = dropped;
    EXPECT_GT(first_total, 0u);
    EXPECT_EQ(count_events(reader.lines()) + first_total, burst);
    // The report opens a batch: it carries that batch's first time stamp.
    const auto& lines = reader.lines();
    auto report = std::find_if(lines.begin(), lines.end(),
                               [](const auto& l) { return l.starts_with("EVENT_LOG_DROPPED "); });
    ASSERT_NE(report + 1, lines.end());
    EXPECT_TRUE(report->starts_with("EVENT_LOG_DROPPED node=local n=")) << *report;
    EXPECT_EQ(number_field(*report, "t"), number_field(*(report + 1), "t"));
    for (auto it = lines.begin() + 1; it != lines.end(); ++it)
        if (is_event(*it) && is_event(*(it - 1))) {
            ASSERT_LT(number_field(*(it - 1), "seq"), number_field(*it, "seq"));
        }

    // Lines that all fit: written, and no new report while the total stands still.
    ASSERT_TRUE(c.run("events 10"));
    ASSERT_TRUE(
        reader.read_until([&](const auto& l) { return count_events(l) + dropped == burst + 10; }));
    EXPECT_EQ(reports().size(), first_reports);

    // Another overflow: a new report with the grown total since the sink opened.
    ASSERT_TRUE(c.run("events 40000"));
    ASSERT_TRUE(reader.read_until(phase_done(first_reports + 1, 2 * burst + 10)));
    EXPECT_GT(dropped, first_total);
    EXPECT_EQ(count_events(reader.lines()) + dropped, 2 * burst + 10);
    const std::size_t second_reports = reports().size();

    EXPECT_EQ(c.exit(), 0);
    ASSERT_TRUE(reader.read_to_end());
    // Nothing dropped since: no report more, and each report's total above the one before.
    const auto all = reports();
    EXPECT_EQ(all.size(), second_reports);
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_GT(number_field(all[i], "n"), number_field(all[i - 1], "n")) << all[i];
    EXPECT_EQ(count_events(reader.lines()) + dropped, 2 * burst + 10);
}

// Three stalled writes: one in the first second, one that ends after it, one right after
// that. A busy host may stretch that schedule (the first stall ending after the first second,
// the third more than a second after the second), so the rule is checked on the reports
// themselves: at least one, none in the first second, none within a second of the one before,
// each after the batch it reports. On a host that keeps the schedule that leaves only the
// second stall's.
TEST(EventLogProcess, StalledWritesAreReportedAtMostOncePerSecondAfterTheFirst) {
    FifoChild f;
    Child& c = f.child;
    FifoReader& reader = f.reader;
    ASSERT_TRUE(c.run("init info"));
    const auto set_up = Clock::now();  // the child's clock started a little earlier
    // Each burst is more than the pipe holds, so the writer's write waits for the reader.
    const std::size_t burst = 3000;
    auto events_read = [&](std::size_t n) {
        return reader.read_until([n](const auto& l) { return count_events(l) >= n; });
    };

    // A stall in the first second.
    ASSERT_TRUE(c.run("events 3000"));
    std::this_thread::sleep_for(100ms);  // the slow disk
    ASSERT_TRUE(events_read(burst));
    // A stall that ends after the first second: the first that can be reported.
    ASSERT_TRUE(c.run("events 3000"));
    std::this_thread::sleep_until(set_up + 1100ms);
    ASSERT_TRUE(reader.read_until([&](const auto& l) {
        return count_events(l) >= 2 * burst && !lines_of_kind(l, "EVENT_LOG_WRITE_SLOW").empty();
    }));
    // Another one right after.
    ASSERT_TRUE(c.run("events 3000"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(events_read(3 * burst));
    EXPECT_EQ(c.exit(), 0);
    ASSERT_TRUE(reader.read_to_end());

    const auto& lines = reader.lines();
    const auto slow = lines_of_kind(lines, "EVENT_LOG_WRITE_SLOW");
    ASSERT_GE(slow.size(), 1u);
    std::uint64_t last_t = 0;
    for (const std::string& s : slow) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(s.starts_with("EVENT_LOG_WRITE_SLOW node=local lines=")) << s;
        EXPECT_GT(number_field(s, "lines"), 0u);
        EXPECT_GE(number_field(s, "ms"), 50u);
        const std::uint64_t t = number_field(s, "t");
        EXPECT_GE(t, 1000u);
        if (last_t > 0) {
            EXPECT_GE(t, last_t + 1000);
        }
        last_t = t;
        // It follows the stalled batch it reports.
        const auto at = std::find(lines.begin(), lines.end(), s);
        EXPECT_GE(count_events({lines.begin(), at}), number_field(s, "lines"));
    }
    EXPECT_EQ(count_events(lines), 3 * burst);
    EXPECT_TRUE(lines_of_kind(lines, "EVENT_LOG_DROPPED").empty());
}

TEST(EventLogProcess, ExitWaitsForTheWriterToDeliverQueuedLines) {
    FifoChild f;
    Child& c = f.child;
    FifoReader& reader = f.reader;
    ASSERT_TRUE(c.run("init info"));
    ASSERT_TRUE(c.run("events 5000"));  // most still queued behind the full pipe
    c.send("exit");
    ASSERT_TRUE(reader.read_to_end());
    EXPECT_EQ(count_events(reader.lines()), 5000u);
    EXPECT_EQ(c.wait_exit(30s), 0);
}

TEST(EventLogProcess, ExitGivesUpOnAStalledWriterAfterTwoSeconds) {
    FifoChild f;  // never read
    Child& c = f.child;
    ASSERT_TRUE(c.run("init info"));
    ASSERT_TRUE(c.run("events 5000"));
    const auto sent = Clock::now();
    c.send("exit");
    EXPECT_EQ(c.wait_exit(30s), 0);
    const auto took = Clock::now() - sent;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);  // 2 s and a margin for a loaded machine
}

// The event log and the log file hold peer and destination hashes: each is created for its
// owner only whatever the umask, and a symbolic link planted at its path is refused rather than
// followed to a file of someone else's choosing.
TEST(EventLogProcess, LogFilesAreTheOwnersAndNeverFollowALink) {
    struct Case {
        std::string_view file;
        Env env;
        std::string init;
        std::string write;
        std::string refusal;
    };
    TempDir dir;
    const std::string events = dir / "events";
    const std::string logfile = dir / "logfile";
    const Case cases[] = {
        {"events",
         {{"VORLANE_EVENT_LOG", events}},
         "init info",
         "events 3",
         "VORLANE_EVENT_LOG=" + events +
             ": cannot open event log: Too many levels of symbolic links \u2014 event logging "
             "disabled for this process\n"},
        {"logfile",
         {},
         "init_file info " + logfile,
         "log vorlane_std::test info a line",
         "event_log: could not open log file " + logfile +
             " (Too many levels of symbolic links); logging to stderr\n"},
    };
    const mode_t old_mask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir / c.file;
        {
            Child child(c.env, dir / "stderr");
            ASSERT_TRUE(child.run(c.init));
            ASSERT_TRUE(child.run(c.write));
            EXPECT_EQ(child.exit(), 0);
            EXPECT_FALSE(read_file(path).empty());
            EXPECT_EQ(std::filesystem::status(path).permissions(),
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        const std::string victim = dir / "victim";
        std::filesystem::remove(path);
        std::ofstream(victim) << "kept\n";
        std::filesystem::create_symlink(victim, path);
        {
            Child child(c.env, dir / "stderr");
            ASSERT_TRUE(child.run(c.init));
            ASSERT_TRUE(child.run(c.write));
            EXPECT_EQ(child.exit(), 0);
            EXPECT_TRUE(child.stderr_text().starts_with(c.refusal)) << child.stderr_text();
        }
        EXPECT_EQ(read_file(victim), "kept\n");
        std::filesystem::remove(path);
    }
    ::umask(old_mask);
}

}  // namespace
