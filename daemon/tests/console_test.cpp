// The console thread: the status line of every event kind, the own-mailbox files (their
// MessagePack form read by Python's msgpack, their replacement, a failed write), the
// `on_inbound` program with its words and its endings, and the bounded join.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "daemon/src/console.hpp"
#include "std/src/storage/file_routines.hpp"
#include "std/tests/temp_dir.hpp"

using namespace pelmard;
using vorlane_core::Bytes;
using vorlane_core::DestinationHash;
using vorlane_std::test::TempDir;
using vorlane_umbel::DeliveryMethod;
using vorlane_umbel::Message;
namespace fs = std::filesystem;

namespace {

// Reads the whole file. A missing file gives an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `body` in a child process and gives what it wrote to `out`, with its exit status.
std::pair<std::string, int> in_child(const std::function<int(std::FILE* out)>& body) {
    // The temporary file is opened before fork, so the child's writes land in the same file the
    // parent reads afterwards.
    std::FILE* out = std::tmpfile();
    // Flushes every stdio buffer before fork. Otherwise pending output would be written twice,
    // once by each process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // _exit skips exit handlers and stdio flushing in the child, which leaves the test framework's
    // state alone. The body has to flush `out` itself.
    if (pid == 0) ::_exit(body(out));
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Parent and child share one file offset, which the child left at the end, so the parent
    // rewinds before reading.
    std::rewind(out);
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out))
        text.append(buf, n);
    std::fclose(out);
    // A child ended by a signal reports -1.
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// What the console printed, through a temporary file.
class Captured {
public:
    // Closing the temporary file in the destructor also deletes it.
    Captured() : file_(std::tmpfile()) {}
    ~Captured() { std::fclose(file_); }
    // Copying is disabled, because two copies would close the same FILE twice.
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    // The output only refers to the FILE, so the Captured object must outlive every print through
    // it.
    ConsoleOutput output() const { return {file_}; }
    std::string text() const {
        // Flushes first so that buffered console writes are visible to the read that follows.
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, file_))
            out.append(buf, n);
        return out;
    }

private:
    std::FILE* file_;
};

// Fills consecutive byte values starting at `first`, so the hex form is predictable. hash_of(0)
// prints as 000102030405060708090a0b0c0d0e0f.
DestinationHash hash_of(std::uint8_t first) {
    DestinationHash h;
    for (std::size_t i = 0; i < h.bytes.size(); ++i)
        h.bytes[i] = static_cast<std::uint8_t>(first + i);
    return h;
}

// `n` goes into the signature, the id and the last content byte, so each `n` gives a distinct id
// and a distinct file name.
Message message_of(std::uint8_t n, DeliveryMethod method = DeliveryMethod::Direct) {
    Message m;
    m.destination_hash = hash_of(0x10);
    m.source_hash = hash_of(0xA0);
    m.signature.fill(n);
    m.timestamp = 1700000000.5;
    m.title = Bytes{'h', 'i'};
    m.content = Bytes{'b', 'o', 'd', 'y', n};
    m.message_id.bytes.fill(n);
    m.method = method;
    m.verification = vorlane_umbel::VerificationState::Valid;
    return m;
}

// The default directory does not exist, which is harmless for events that write no file.
std::string print_one(const ConsoleEvent& e, const fs::path& dir = "/nonexistent",
                      const std::optional<std::string>& hook = std::nullopt) {
    Captured c;
    print_console_event(e, dir, hook, c.output());
    return c.text();
}

TEST(ConsoleLines, EveryKindPrintsItsLine) {
    using E = ConsoleEvent;
    vorlane_core::Hash32 id;
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(0xF0 + i);
    struct Case {
        ConsoleEvent event;
        std::uint8_t tag;
        std::string line;
    };
    // Destination hashes print in full, while peer and message hashes print only their first eight
    // bytes. Tag 13, the mailbox message, writes a file, so it is only checked after the loop.
    const std::vector<Case> cases = {
        {{E::PropagationReady{hash_of(0)}},
         0,
         "pelmard: propagation node ready, destination 000102030405060708090a0b0c0d0e0f\n"
         "pelmard: clients set this hash as their propagation node\n"},
        {{E::Broken{"no identity"}}, 1, "pelmard: broken: no identity\n"},
        {{E::NodeAnnounceSent{}}, 2, "pelmard: node announce sent\n"},
        {{E::Stored{id, false}}, 3, "pelmard: stored message f0f1f2f3f4f5f6f7\n"},
        {{E::Stored{id, true}}, 3, "pelmard: duplicate upload f0f1f2f3f4f5f6f7 re-proven\n"},
        {{E::RejectedUpload{"invalid stamp"}}, 4, "pelmard: rejected upload: invalid stamp\n"},
        {{E::ServedGet{3, "fetch"}}, 5, "pelmard: served /get fetch (3 message(s))\n"},
        {{E::Evicted{12}}, 6, "pelmard: evicted 12 message(s)\n"},
        {{E::PeerChange{hash_of(0x20), "add", "announce"}},
         7,
         "pelmard: peer add 2021222324252627 (announce)\n"},
        {{E::Offer{hash_of(0x30), "out", 70, 5}},
         8,
         "pelmard: offer out peer 3031323334353637 offered 70 wanted 5\n"},
        {{E::Sync{hash_of(0x40), "in", 4, 4096, "ok"}},
         9,
         "pelmard: sync in peer 4041424344454647 transferred 4 (4096 B): ok\n"},
        {{E::PeeringKeyMined{18, hash_of(0x50)}},
         10,
         "pelmard: peering key mined for 5051525354555657 (value 18)\n"},
        {{E::MailboxReady{hash_of(0x60)}},
         11,
         "pelmard: mailbox ready, delivery 606162636465666768696a6b6c6d6e6f\n"},
        {{E::DeliveryAnnounceSent{}}, 12, "pelmard: delivery announce sent\n"},
        {{E::ControlAnswered{"/pn/get/stats", true}},
         14,
         "pelmard: control request /pn/get/stats answered (ok=true)\n"},
        {{E::ControlAnswered{"/pn/peer/sync", false}},
         14,
         "pelmard: control request /pn/peer/sync answered (ok=false)\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.event.tag(), c.tag) << c.line;
        EXPECT_EQ(print_one(c.event), c.line);
    }
    EXPECT_EQ(ConsoleEvent{E::MailboxMessage{message_of(1)}}.tag(), 13);
}

// Reads a mailbox file with Python's msgpack: "state|method|encrypted|encryption|bytes-hex".
std::optional<std::string> python_read(const fs::path& file) {
    constexpr const char* kPython = "/usr/bin/python3";
    // Returns nullopt when python3 or its msgpack module is absent, which makes the caller skip
    // the comparison. -I keeps the user's environment out.
    if (::access(kPython, X_OK) != 0 ||
        std::system((std::string(kPython) + " -I -c 'import msgpack' 2>/dev/null").c_str()) != 0)
        return std::nullopt;
    // Python's output goes to a side file next to the mailbox file, which is removed once read.
    const std::string out = file.string() + ".py";
    const std::string cmd =
        std::string(kPython) +
        " -I -c \"import msgpack,sys; d=msgpack.unpackb(open(sys.argv[1],'rb').read(), "
        "raw=False); print('%s|%s|%s|%s|%s' % (d['state'], d['method'], "
        "d['transport_encrypted'], d['transport_encryption'], d['umbel_bytes'].hex()), "
        "list(d.keys()))\" '" +
        file.string() + "' > '" + out + "'";
    // A failing script returns text that can never match, so the test fails instead of being
    // skipped.
    if (std::system(cmd.c_str()) != 0) return "python failed";
    std::string text = read_text(out);
    fs::remove(out);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(ConsoleMailbox, WritesTheMessageAsAMapThatPythonReads) {
    TempDir tmp;
    const fs::path dir = fs::path(tmp.path()) / "messages";
    fs::create_directory(dir);
    struct Case {
        DeliveryMethod method;
        bool encrypted;
        std::string encryption;
    };
    // Paper is the only method here written as unencrypted.
    const std::vector<Case> cases = {
        {DeliveryMethod::Opportunistic, true, "Curve25519"},
        {DeliveryMethod::Direct, true, "Curve25519"},
        {DeliveryMethod::Propagated, true, "Curve25519"},
        {DeliveryMethod::Paper, false, "Unencrypted"},
    };
    std::uint8_t n = 1;
    for (const Case& c : cases) {
        const Message m = message_of(n++, c.method);
        const fs::path file = dir / m.message_id.hex();
        EXPECT_EQ(print_one({ConsoleEvent::MailboxMessage{m}}, dir),
                  "pelmard: mailbox received message from a0a1a2a3a4a5a6a7, written to " +
                      file.string() + "\n");
        const Bytes bytes = vorlane_std::read_file(file).value_or(Bytes{});
        ASSERT_FALSE(bytes.empty());
        // 0x85 opens a MessagePack map of five entries, matching the five keys Python lists.
        EXPECT_EQ(bytes[0], 0x85);
        EXPECT_EQ(bytes, mailbox_file_content(m.pack(), c.method));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (auto read = python_read(file)) {
            // Python sees state 0, the method as an integer, and the keys in the order they were
            // written.
            EXPECT_EQ(*read, fmt::format("0|{}|{}|{}|{} ['state', 'umbel_bytes', "
                                         "'transport_encrypted', 'transport_encryption', "
                                         "'method']",
                                         static_cast<int>(c.method), c.encrypted ? "True" : "False",
                                         c.encryption, vorlane_core::to_hex(m.pack())));
        }
    }
    // Only the final files are left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);

    // A second delivery of one id replaces the file.
    Message again = message_of(1, DeliveryMethod::Paper);
    again.content = Bytes{'n', 'e', 'w'};
    // Same id as the first message, so it must overwrite that file.
    print_one({ConsoleEvent::MailboxMessage{again}}, dir);
    EXPECT_EQ(vorlane_std::read_file(dir / again.message_id.hex()),
              mailbox_file_content(again.pack(), DeliveryMethod::Paper));
    // The count stays at four: the file was replaced in place and no temporary remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);
}

// A hook that records its arguments, one per line, in `record`.
fs::path recording_hook(const fs::path& dir, const fs::path& record) {
    const fs::path script = dir / "hook.sh";
    // Writes each argument, in brackets, to the record file, then prints to stdout and stderr.
    // This lets callers check that the hook's own output never reaches the console.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '"
                          << record.string() << "'\necho to-stdout; echo to-stderr >&2\n";
    // Giving the owner every permission makes the script executable.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

TEST(ConsoleMailbox, AFailedWriteLeavesNothingAndRunsNoHook) {
    TempDir tmp;
    const fs::path base(tmp.path());
    const fs::path record = base / "record";
    const fs::path hook = recording_hook(base, record);
    const Message m = message_of(7);
    struct Case {
        const char* what;
        std::function<fs::path()> make;  // the messages directory
    };
    const std::vector<Case> cases = {
        {"no messages directory", [&] { return base / "missing"; }},
        // The file's name is taken by a directory: the rename fails after the temporary file
        // was written.
        {"name taken",
         [&] {
             const fs::path dir = base / "taken";
             // The entry inside keeps the directory non-empty, so the final rename cannot replace
             // it.
             fs::create_directories(dir / m.message_id.hex() / "inside");
             return dir;
         }},
    };
    for (const Case& c : cases) {
        const fs::path dir = c.make();
        const std::string out = print_one({ConsoleEvent::MailboxMessage{m}}, dir, hook.string());
        EXPECT_TRUE(out.starts_with("pelmard: could not write message file " +
                                    (dir / m.message_id.hex()).string() + ": "))
            << c.what << ": " << out;
        // Exactly one line is printed: the error, with no success line after it.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.what;
        EXPECT_FALSE(fs::exists(record)) << c.what;
        // In the missing-directory case there is nothing left to inspect.
        if (!fs::exists(dir)) continue;
        // Only the directory that took the name may remain, so any temporary file must be gone.
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename(), m.message_id.hex()) << c.what;
    }
}

TEST(ConsoleMailbox, AnUnwritableDirectoryLeavesNothingAndRunsNoHook) {
    TempDir tmp;
    const fs::path base(tmp.path());
    const fs::path dir = base / "messages";
    fs::create_directory(dir);
    const fs::path record = base / "record";
    const fs::path hook = recording_hook(base, record);
    // The messages directory loses write permission, so creating any file in it fails. The base
    // directory is opened to everyone.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(base, fs::perms::all);
    const Message m = message_of(9);
    // Permissions do not hold root back: the write runs as nobody then.
    auto [printed, status] = in_child([&](std::FILE* out) {
        // If dropping privileges fails, the child returns 2, which fails the status check below.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
        print_console_event({ConsoleEvent::MailboxMessage{m}}, dir, hook.string(),
                            ConsoleOutput{out});
        // Flushes explicitly, because the child ends with _exit, which does not flush.
        std::fflush(out);
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(printed, "pelmard: could not write message file " +
                           (dir / m.message_id.hex()).string() + ": Permission denied\n");
    // Nothing at all is created in the directory, not even a temporary file.
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_FALSE(fs::exists(record));
}

TEST(ConsoleHook, RunsWithTheCommandsWordsAndTheFilePath) {
    TempDir tmp;
    const fs::path base(tmp.path());
    const fs::path dir = base / "messages";
    fs::create_directory(dir);
    const fs::path record = base / "record";
    const std::string hook = recording_hook(base, record).string();
    const Message m = message_of(3);
    const std::string file = (dir / m.message_id.hex()).string();
    struct Case {
        std::string command;
        // The recorded arguments; none when nothing runs.
        std::optional<std::vector<std::string>> args;
    };
    // Quotes group words, and an empty quoted word is kept. Quoted parts join their neighbours
    // into one word. An unclosed quote runs to the end. Backslashes stay literal, even inside
    // double quotes. A command of only blank characters runs nothing. The characters in the last
    // case separate words like spaces. The file path is always the last argument.
    const std::vector<Case> cases = {
        {hook + " word 'two words'", {{"word", "two words", file}}},
        {hook + " ''", {{"", file}}},
        {hook + " '' \"\"x", {{"", "x", file}}},
        {" \t\n\u00a0\u3000", std::nullopt},
        {"", std::nullopt},
        {hook + " 'open quote  runs", {{"open quote  runs", file}}},
        {hook + " a\\b \"c\\\" d", {{"a\\b", "c\\", "d", file}}},
        {hook + " pre'mid dle'post \"it's\" '\"q\"'", {{"premid dlepost", "it's", "\"q\"", file}}},
        {"\u00a0" + hook + "\u2003x\u00a0y", {{"x", "y", file}}},
    };
    for (const Case& c : cases) {
        // Removes the record each round, so a file left by an earlier case cannot make a later one
        // pass.
        fs::remove(record);
        const std::string out = print_one({ConsoleEvent::MailboxMessage{m}}, dir, c.command);
        // The hook's own output goes nowhere.
        EXPECT_EQ(out, "pelmard: mailbox received message from a0a1a2a3a4a5a6a7, written to " +
                           file + "\n")
            << c.command;
        if (!c.args) {
            EXPECT_FALSE(fs::exists(record)) << c.command;
            continue;
        }
        std::string want;
        for (const std::string& a : *c.args)
            want += "[" + a + "]\n";
        EXPECT_EQ(read_text(record), want) << c.command;
    }
}

TEST(ConsoleMailbox, SaysWhenTheSenderCouldNotBeVerified) {
    TempDir tmp;
    const fs::path dir(tmp.path());
    Message m = message_of(5);
    const std::string head =
        "pelmard: mailbox received message from a0a1a2a3a4a5a6a7, written to " +
        (dir / m.message_id.hex()).string();
    // An unverified sender only adds a suffix to the line.
    m.verification = vorlane_umbel::VerificationState::Unverified;
    EXPECT_EQ(print_one({ConsoleEvent::MailboxMessage{m}}, dir),
              head + " (signature not verified: sender unknown)\n");
    // The file is written all the same: peers and tools read it.
    EXPECT_TRUE(fs::exists(dir / m.message_id.hex()));
    // Once valid again, the line has no suffix.
    m.verification = vorlane_umbel::VerificationState::Valid;
    EXPECT_EQ(print_one({ConsoleEvent::MailboxMessage{m}}, dir), head + "\n");
}

TEST(ConsoleHook, ReportsAHookThatFailsOrCannotStart) {
    TempDir tmp;
    const fs::path dir(tmp.path());
    const Message m = message_of(4);
    const std::string mailbox_line =
        "pelmard: mailbox received message from a0a1a2a3a4a5a6a7, "
        "written to " +
        (dir / m.message_id.hex()).string() + "\n";
    struct Case {
        std::string command;
        std::string line;
    };
    // Exit 0 adds nothing. A nonzero status and a signal are each reported. A missing path and a
    // bare name that no program answers to both report that the hook failed to run.
    const std::vector<Case> cases = {
        {"sh -c 'exit 0'", ""},
        {"sh -c 'exit 3'", "pelmard: on_inbound hook exited with exit status: 3\n"},
        {"sh -c 'kill -9 $$'", "pelmard: on_inbound hook exited with signal: 9 (SIGKILL)\n"},
        {"/nonexistent/hook",
         "pelmard: on_inbound hook failed to run: No such file or directory\n"},
        {"no-such-program-anywhere",
         "pelmard: on_inbound hook failed to run: No such file or "
         "directory\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(print_one({ConsoleEvent::MailboxMessage{m}}, dir, c.command),
                  mailbox_line + c.line)
            << c.command;
    // The argument is a raw wait status. Exit code 3 is held in the second byte, while a bare
    // signal number means death by that signal.
    EXPECT_EQ(wait_status_text(3 << 8), "exit status: 3");
    EXPECT_EQ(wait_status_text(SIGTERM), "signal: 15 (SIGTERM)");
}

TEST(ConsoleThread, EndsWhenTheSendersAreGoneWithEveryQueuedFileWritten) {
    TempDir tmp;
    const fs::path dir(tmp.path());
    Captured captured;
    // Returns a sender and a receiver. The thread owns the receiver once started.
    auto [tx, rx] = console_channel();
    // Queued before the thread runs, and more than a slow hook lets it keep up with.
    for (std::uint8_t n = 1; n <= 20; ++n)
        ASSERT_EQ(tx.try_send(ConsoleEvent{ConsoleEvent::MailboxMessage{message_of(n)}}),
                  vorlane_std::channel::SendResult::Sent);
    // The one non-mailbox event is queued last. It must print last, so events are handled in queue
    // order.
    ASSERT_EQ(tx.try_send(ConsoleEvent{ConsoleEvent::NodeAnnounceSent{}}),
              vorlane_std::channel::SendResult::Sent);
    // The hook "true" runs once per file and prints nothing.
    auto thread = ConsoleThread::start(std::move(rx), dir, "true", captured.output());
    ASSERT_TRUE(thread);
    // Still a sender: the thread waits for more.
    EXPECT_FALSE(thread->join_for(std::chrono::milliseconds(20)));
    { auto gone = std::move(tx); }
    // Dropping the last sender lets the thread drain the queue and end. join_for reports whether
    // that happened in time.
    EXPECT_TRUE(thread->join_for(std::chrono::seconds(60)));
    for (std::uint8_t n = 1; n <= 20; ++n)
        EXPECT_TRUE(fs::exists(dir / message_of(n).message_id.hex())) << int(n);
    const std::string text = captured.text();
    // The 21 lines are 20 mailbox lines plus the announce line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
    EXPECT_TRUE(text.ends_with("pelmard: node announce sent\n"));
}

TEST(ConsoleThread, ASendAfterTheThreadIsGoneIsClosed) {
    auto [tx, rx] = console_channel();
    { auto gone = std::move(rx); }
    // Once the receiver is destroyed, try_send reports Closed instead of Sent.
    EXPECT_EQ(tx.try_send(ConsoleEvent{ConsoleEvent::NodeAnnounceSent{}}),
              vorlane_std::channel::SendResult::Closed);
}

TEST(ConsoleWords, SplitAsTheCommandLineSays) {
    struct Case {
        std::string command;
        std::vector<std::string> words;
    };
    // A backslash before a space does not join words. Bytes outside ASCII pass through unchanged.
    const std::vector<Case> cases = {
        {"a b  c", {"a", "b", "c"}},
        {"'a b'c d", {"a bc", "d"}},
        {"\"\"", {""}},
        {"x''y", {"xy"}},
        {"'unclosed", {"unclosed"}},
        {"'", {""}},
        {"a\\ b", {"a\\", "b"}},
        {"\xff\xfe x", {"\xff\xfe", "x"}},
    };
    // Each command must split into exactly the listed words, in order.
    for (const Case& c : cases)
        EXPECT_EQ(split_command_words(c.command), c.words) << c.command;
}

}  // namespace
