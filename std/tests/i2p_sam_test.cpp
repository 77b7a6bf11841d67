// The SAM bridge client and the I2P key handling: reply lines read from a scripted bridge on
// loopback (carriage returns, the line bound, a close mid-line, bytes left for the stream),
// the reply parser, the command lines, Base64 and destinations, b32 addresses, the key file
// and session ids.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "std/src/interfaces/i2p/keys.hpp"
#include "std/src/interfaces/i2p/sam.hpp"
#include "std/src/interfaces/i2p/session_note.hpp"
#include "std/tests/i2p_test_util.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/tcp_test_util.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std::interfaces {
namespace {

using namespace vorlane_std::test;
namespace fs = std::filesystem;

// Copies the text one char per byte, so the bytes the scripted bridge sends match the literal
// exactly, including any non-ASCII bytes.
Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Reduces a parse or exchange result to "ok" or its error text, so one EXPECT_EQ checks both
// success and the exact message.
std::string text_of(const std::expected<SamReply, SamError>& r) {
    return r ? std::string("ok") : to_string(r.error());
}

// ---- the reply parser ----

TEST(SamReply, ParsesWordsAndFields) {
    auto r = parse_sam_reply("HELLO REPLY RESULT=OK VERSION=3.1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->topic, "HELLO");
    EXPECT_EQ(r->action, "REPLY");
    EXPECT_TRUE(r->is_ok());
    EXPECT_EQ(*r->field("VERSION"), "3.1");

    // Split at the first "=" only; a later key replaces an earlier one; runs of Unicode white
    // space separate words.
    r = parse_sam_reply(" SESSION\tSTATUS  DESTINATION=abc== X=1\xE3\x80\x80X=2 ");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->field("DESTINATION"), "abc==");
    EXPECT_EQ(*r->field("X"), "2");
    // With no RESULT field, result_text falls back to "UNKNOWN". The hello errors below show the
    // same word.
    EXPECT_EQ(r->result_text(), "UNKNOWN");

    // A bare word is a key with an empty value and does not make the reply OK.
    r = parse_sam_reply("HELLO REPLY OK");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->field("OK"), "");
    EXPECT_FALSE(r->is_ok());
    EXPECT_FALSE(parse_sam_reply("HELLO REPLY RESULT=ok")->is_ok());
    EXPECT_EQ(parse_sam_reply("A B RESULT=I2P_ERROR")->result_text(), "I2P_ERROR");
    // Quotes get no special treatment.
    r = parse_sam_reply("A B MESSAGE=\"two words\"");
    // A value stops at the next white space, so the quoted phrase splits into MESSAGE and a second
    // bare key whose name keeps the closing quote.
    EXPECT_EQ(*r->field("MESSAGE"), "\"two");
    EXPECT_EQ(*r->field("words\""), "");

    // An empty or all-blank line is refused, and the raw line, blanks included, follows the colon
    // in the error text.
    EXPECT_EQ(text_of(parse_sam_reply("")), "SAM protocol error: empty SAM reply: ");
    EXPECT_EQ(text_of(parse_sam_reply(" \t ")), "SAM protocol error: empty SAM reply:  \t ");
    // A single word gives a topic but no action, and that is refused rather than parsed with an
    // empty action.
    EXPECT_EQ(text_of(parse_sam_reply("HELLO")),
              "SAM protocol error: SAM reply missing action: HELLO");
}

TEST(SamReply, CommandLinesAndErrorTexts) {
    // Each command line ends in one line feed. The session create line also has a space before its
    // feed, and that space is matched exactly.
    EXPECT_EQ(sam_hello_line(), "HELLO VERSION MIN=3.1 MAX=3.1\n");
    EXPECT_EQ(sam_session_create_line("galden-kqzmwd", "TRANSIENT"),
              "SESSION CREATE STYLE=STREAM ID=galden-kqzmwd DESTINATION=TRANSIENT \n");
    EXPECT_EQ(sam_naming_lookup_line("peer.i2p"), "NAMING LOOKUP NAME=peer.i2p\n");
    EXPECT_EQ(sam_stream_connect_line("galden-a", "DEST"),
              "STREAM CONNECT ID=galden-a DESTINATION=DEST SILENT=false\n");
    EXPECT_EQ(sam_stream_accept_line("galden-a"), "STREAM ACCEPT ID=galden-a SILENT=false\n");

    // Whole seconds print without a fraction, and other limits print as a decimal: 250 ms shows as
    // 0.25s.
    EXPECT_EQ(to_string(SamError::timeout(std::chrono::seconds(120))),
              "SAM bridge did not reply within 120s");
    EXPECT_EQ(to_string(SamError::timeout(std::chrono::milliseconds(250))),
              "SAM bridge did not reply within 0.25s");
    EXPECT_EQ(to_string(SamError::result("NOVERSION")), "SAM returned RESULT=NOVERSION");
    EXPECT_EQ(to_string(SamError::encoding("x")), "SAM encoding error: x");
    // An I/O error keeps the platform error's own text behind a fixed prefix.
    EXPECT_EQ(to_string(SamError::from_io(PlatformIoError::from_errno(ECONNREFUSED))),
              "SAM I/O error: " + to_string(PlatformIoError::from_errno(ECONNREFUSED)));
}

// ---- exchanges with a scripted bridge ----

class SamExchange : public testing::Test {
protected:
    // Builds a fresh connected pair: stream is the client side under test, and bridge is the far
    // end the test scripts. The case loops call SetUp again for each case, which replaces both, so
    // no bytes carry over between cases.
    void SetUp() override {
        auto [s, far] = tcp_pair(io.executor());
        ASSERT_TRUE(far);
        stream.emplace(std::move(s));
        bridge = std::move(far);
    }
    // The reply to one command, with the command line the bridge received.
    std::pair<std::expected<SamReply, SamError>, std::string> exchange(
        std::string line, std::chrono::nanoseconds limit = std::chrono::seconds(10)) {
        // Runs the timed command on the IO thread, and the test thread waits for it, so the
        // scripted reply has to be written to bridge before this call.
        auto result =
            run_on(io.executor(), [&]() -> asio::awaitable<std::expected<SamReply, SamError>> {
                co_return co_await sam_command_timed(*stream, line, limit);
            });
        // When the far side has already been closed, there is nothing to read back, and the sent
        // line is reported as empty.
        if (!bridge) return {std::move(result), ""};
        // Reads back exactly the command's length, so the returned string shows what the client
        // wrote.
        auto sent = bridge.read_exact(line.size());
        return {std::move(result), sent ? std::string(sent->begin(), sent->end()) : ""};
    }

    IoThread io;
    // Optional, so SetUp can build a new stream in place from each new socket.
    std::optional<SamStream> stream;
    Peer bridge;
};

TEST_F(SamExchange, ReplyLinesLoseTheirCarriageReturnsAndKeepTheirBound) {
    // "HELLO REPLY RESULT=" is 19 characters, so 8192 - 19 x's make a line of 8192 bytes before
    // the feed, which is accepted; one more x gives 8193 bytes and the too-long error. Both
    // carriage returns in "\r\r\n" are dropped.
    const struct {
        std::string sent;
        std::string expect;  // "ok:" and a field, or the error text
    } cases[] = {
        {"HELLO REPLY RESULT=OK\r\n", "ok:OK"},
        {"HELLO REPLY RESULT=OK\r\r\n", "ok:OK"},
        {"HELLO REPLY RESULT=OK\n", "ok:OK"},
        {"HELLO REPLY RESULT=" + std::string(8192 - 19, 'x') + "\n",
         "ok:" + std::string(8192 - 19, 'x')},
        {"HELLO REPLY RESULT=" + std::string(8193 - 19, 'x') + "\n",
         "SAM protocol error: SAM reply line too long"},
        {"HELLO\n", "SAM protocol error: SAM reply missing action: HELLO"},
        // Invalid UTF-8 is replaced, not refused.
        {"A B RESULT=\xFF\n", "ok:\xEF\xBF\xBD"},
    };
    // Each case gets a fresh pair, and its reply is written before the command, so the client can
    // read it as soon as it has sent.
    for (const auto& c : cases) {
        SetUp();
        ASSERT_TRUE(bridge.write_all(text_bytes(c.sent)));
        auto [reply, sent] = exchange("NAMING LOOKUP NAME=x\n");
        EXPECT_EQ(sent, "NAMING LOOKUP NAME=x\n");
        // The failure message shows only the first 40 characters, so the long cases do not flood
        // the output.
        if (reply)
            EXPECT_EQ("ok:" + reply->result_text(), c.expect) << c.sent.substr(0, 40);
        else
            EXPECT_EQ(to_string(reply.error()), c.expect) << c.sent.substr(0, 40);
    }
}

TEST_F(SamExchange, CloseInMidLineAndSilence) {
    // A partial line with no feed, followed by a close, has to come back as a closed connection,
    // not as a short reply.
    ASSERT_TRUE(bridge.write_all(text_bytes("HELLO REPLY RES")));
    bridge.close();
    EXPECT_EQ(text_of(exchange("HELLO VERSION MIN=3.1 MAX=3.1\n").first),
              "SAM protocol error: SAM bridge closed the connection");

    // On a fresh pair with nothing written, the bridge stays silent until the 50 ms limit runs
    // out, which prints as 0.05s.
    SetUp();
    EXPECT_EQ(
        text_of(exchange("HELLO VERSION MIN=3.1 MAX=3.1\n", std::chrono::milliseconds(50)).first),
        "SAM bridge did not reply within 0.05s");
}

// sam_hello accepts an OK reply whatever its VERSION (9.9 passes). A missing RESULT, or a bare OK
// word, becomes the UNKNOWN result error. The hello line sent is checked in every case, failures
// included.
TEST_F(SamExchange, HelloReplies) {
    const struct {
        std::string reply;
        std::string expect;
    } cases[] = {
        {"HELLO REPLY RESULT=OK VERSION=3.1\n", "ok"},
        {"HELLO REPLY RESULT=OK VERSION=9.9\n", "ok"},
        {"HELLO REPLY RESULT=NOVERSION\n", "SAM returned RESULT=NOVERSION"},
        {"HELLO REPLY\n", "SAM returned RESULT=UNKNOWN"},
        {"HELLO REPLY OK\n", "SAM returned RESULT=UNKNOWN"},
        {"HELLO\n", "SAM protocol error: SAM reply missing action: HELLO"},
    };
    for (const auto& c : cases) {
        SetUp();
        ASSERT_TRUE(bridge.write_all(text_bytes(c.reply)));
        auto result =
            run_on(io.executor(), [&]() -> asio::awaitable<std::expected<void, SamError>> {
                co_return co_await sam_hello(*stream, std::chrono::seconds(10));
            });
        EXPECT_EQ(result ? "ok" : to_string(result.error()), c.expect) << c.reply;
        auto sent = bridge.read_exact(sam_hello_line().size());
        ASSERT_TRUE(sent);
        EXPECT_EQ(std::string(sent->begin(), sent->end()), "HELLO VERSION MIN=3.1 MAX=3.1\n");
    }
}

// Bytes after the reply's line feed come in the same write and must not be used up by the reply
// reader. They are read back from the stream after the connect succeeds.
TEST_F(SamExchange, BytesAfterTheLineFeedStayForTheStream) {
    ASSERT_TRUE(bridge.write_all(text_bytes("STREAM STATUS RESULT=OK\n\x7E\x01\x02\x7E")));
    auto rest = run_on(io.executor(), [&]() -> asio::awaitable<std::string> {
        auto reply =
            co_await sam_command(*stream, "STREAM CONNECT ID=a DESTINATION=b SILENT=false\n");
        if (!reply || !reply->is_ok()) co_return "failed";
        std::string got(4, '\0');
        co_await asio::async_read(*stream, asio::buffer(got), asio::use_awaitable);
        co_return got;
    });
    EXPECT_EQ(rest, std::string("\x7E\x01\x02\x7E"));
}

TEST(SamConnect, RefusedBridgeIsAnIoError) {
    IoThread io;
    // Nothing listens on the port of a listener that was just closed, so the connection is refused
    // and must be reported as an I/O error, not a protocol error.
    PlainListener closed;
    const std::uint16_t port = closed.port();
    closed.close();
    auto result = run_on(io.executor(), [&]() -> asio::awaitable<std::string> {
        auto s = co_await sam_connect(fmt::format("127.0.0.1:{}", port), nullptr);
        co_return s ? std::string("connected") : to_string(s.error());
    });
    EXPECT_TRUE(result.starts_with("SAM I/O error: ")) << result;
}

// ---- Base64, destinations, b32 ----

TEST(I2pKeys, Base64Decoding) {
    // The "-~" and "+/" symbols decode to the same bytes, and "=" is skipped wherever it stands. A
    // final group of 3 symbols gives 2 bytes, 2 symbols give 1, and a lone symbol gives none. An
    // error names the bad byte in hex: '.' is 0x2e and a line feed is 0xa.
    const struct {
        std::string text;
        std::string hex;  // or the error text
    } cases[] = {
        {"", ""},
        {"==", ""},
        {"ab-~", "69bfbf"},
        {"ab+/", "69bfbf"},
        {"AAEC", "000102"},
        {"AA=EC", "000102"},  // "=" in the middle is ignored
        {"AAE", "0001"},
        {"AA", "00"},
        {"A", ""},
        {"AB==", "00"},  // left-over bits are not checked
        {"AA.C", "SAM encoding error: invalid base64 symbol 0x2e"},
        {"AAEC\n", "SAM encoding error: invalid base64 symbol 0xa"},
    };
    for (const auto& c : cases) {
        auto d = i2p_base64_decode(c.text);
        EXPECT_EQ(d ? vorlane_core::to_hex(*d) : to_string(d.error()), c.hex) << c.text;
    }
    const Bytes all = [] {
        Bytes b;
        for (int i = 0; i < 256; ++i)
            b.push_back(static_cast<std::uint8_t>(i));
        return b;
    }();
    // Lengths 0 to 3 cover every remainder modulo 3, and 256 covers every byte value, each checked
    // by a round trip.
    for (std::size_t n : {0, 1, 2, 3, 255, 256}) {
        const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(i2p_base64_decode(i2p_base64(part)), part) << n;
    }
}

TEST(I2pKeys, PublicDestinationFromPrivateKey) {
    // Used to build a blob cut off inside its declared destination.
    const Bytes full = i2p_destination(7);
    // A blob holding only a destination yields itself, and passing 288 to i2p_blob still yields
    // 394 bytes. At 386 bytes the blob is too short, and at 390 bytes of a destination that
    // declares 394, the error quotes both numbers.
    const struct {
        Bytes blob;
        std::string expect;  // the destination's length, or the error text
    } cases[] = {
        {i2p_blob(i2p_destination(0), 0), "387"},
        {i2p_blob(i2p_destination(7), 0), "394"},
        {i2p_blob(i2p_destination(7), 288), "394"},
        {Bytes(386, 0), "SAM encoding error: private key too short: 386 bytes"},
        {Bytes(full.begin(), full.begin() + 390),
         "SAM encoding error: private key shorter than declared destination: 390 < 394"},
    };
    for (const auto& c : cases) {
        auto d = public_destination_from_private_key(i2p_base64(c.blob));
        EXPECT_EQ(d ? std::to_string(d->size()) : to_string(d.error()), c.expect);
        if (d) {
            // The public destination must be the leading bytes of the blob it came from.
            EXPECT_TRUE(std::equal(d->begin(), d->end(), c.blob.begin()));
        }
    }
    EXPECT_EQ(to_string(public_destination_from_private_key("AA!A").error()),
              "SAM encoding error: invalid base64 symbol 0x21");
}

TEST(I2pKeys, B32Address) {
    // The destination of the Python check: bytes 0..383, type 5, length 7, certificate.
    Bytes d;
    for (int i = 0; i < 384; ++i)
        d.push_back(static_cast<std::uint8_t>(i));
    for (std::uint8_t b : {5, 0, 7, 0, 7, 0, 4, 0, 0, 0})
        d.push_back(b);
    EXPECT_EQ(b32_address(d), "arnpeddihlln2pyp6w77xmtxpqdqibnv2guxjy6inzwiptpcp42a");
    // Over 40 seeds, every address is 52 symbols from the lowercase base32 alphabet. Fifty-two
    // five-bit symbols hold 260 bits. For a 256-bit input, the last symbol carries one data bit
    // and four zero bits, which is why only 'a' or 'q' can end it.
    for (std::uint8_t seed = 0; seed < 40; ++seed) {
        const std::string a = b32_address(i2p_destination(7, seed));
        ASSERT_EQ(a.size(), 52u);
        EXPECT_TRUE(a.back() == 'a' || a.back() == 'q') << a;
        EXPECT_EQ(a.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    }
}

// ---- the key file ----

TEST(I2pKeyFile, LoadCases) {
    // A missing file and a file of only white space both mean no key. White space, carriage
    // returns included, is trimmed from both ends, while inner characters such as "~" and "=" are
    // kept. Bytes that are not UTF-8 fail with the path in the text.
    TempDir tmp;
    const fs::path dir = tmp.path();
    const struct {
        std::string name;
        std::optional<std::string> content;  // none: no file
        std::string expect;                  // "none", "key:…" or the error text
    } cases[] = {
        {"missing", std::nullopt, "none"},
        {"empty", "", "none"},
        {"newline", "\n", "none"},
        {"blanks", " \t\r\n ", "none"},
        {"key", "KEYTEXT", "key:KEYTEXT"},
        {"key-newline", "KEYTEXT\n", "key:KEYTEXT"},
        {"padded", "  KEY~TEXT==\r\n", "key:KEY~TEXT=="},
        {"latin1", "KEY\xE9",
         "SAM encoding error: I2P key file " + (dir / "latin1").string() + " is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / c.name;
        // Cases with no content write no file, so "missing" really is absent.
        if (c.content) std::ofstream(p, std::ios::binary) << *c.content;
        auto k = load_i2p_key(p);
        // Three outcomes: the error text, "key:" with the key, or "none" for a load that succeeded
        // but found no key.
        std::string got = !k ? to_string(k.error()) : *k ? "key:" + **k : "none";
        EXPECT_EQ(got, c.expect) << c.name;
    }
    // A directory where the file should be cannot be read: a failure naming the path.
    fs::create_directory(dir / "adir");
    // Reading a directory fails as an I/O error whose text names the path.
    auto k = load_i2p_key(dir / "adir");
    ASSERT_FALSE(k);
    EXPECT_TRUE(to_string(k.error()).starts_with("SAM I/O error: cannot read I2P key file " +
                                                 (dir / "adir").string() + ": "))
        << to_string(k.error());
}

TEST(I2pKeyFile, PersistIsPrivateAndNeverReplacesAKey) {
    TempDir tmp;
    // Captures warnings under kI2pTarget, so the test can count the failures and check that no key
    // text reaches the log.
    LogCapture log(kI2pTarget, vorlane_core::log::Level::Warn);
    const fs::path path = fs::path(tmp.path()) / "storage" / "i2p" / "i2p_iface_3.i2p";
    EXPECT_TRUE(persist_i2p_key(path, "SECRETKEY1"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(**load_i2p_key(path), "SECRETKEY1");
    // The key file gets mode 0600 and its directory 0700, and no sibling with the .tmp extension
    // is left behind.
    EXPECT_FALSE(fs::exists(fs::path(path).replace_extension("tmp")));

    // A second key does not take the first one's place.
    EXPECT_FALSE(persist_i2p_key(path, "SECRETKEY2"));
    EXPECT_EQ(**load_i2p_key(path), "SECRETKEY1");
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].starts_with("could not persist I2P key " + path.string() + ": "));

    // A file holding no key is taken over.
    std::ofstream(path, std::ios::trunc) << " \n";
    // A file of only white space loads as no key, as in LoadCases, so persisting over it succeeds.
    EXPECT_TRUE(persist_i2p_key(path, "SECRETKEY3"));
    EXPECT_EQ(**load_i2p_key(path), "SECRETKEY3");

    // A directory that cannot be made.
    std::ofstream(fs::path(tmp.path()) / "plainfile") << "x";
    // The key directory cannot be made when its parent is a regular file. That failure is the last
    // message logged.
    EXPECT_FALSE(persist_i2p_key(fs::path(tmp.path()) / "plainfile" / "k.i2p", "SECRETKEY4"));
    // No logged message contains any of the key texts.
    for (const auto& m : log.messages())
        EXPECT_EQ(m.find("SECRETKEY"), std::string::npos) << m;
    EXPECT_TRUE(log.messages().back().starts_with("could not create I2P key directory " +
                                                  tmp.path() + "/plainfile: "));
}

// ---- the session note ----

// The wait before a session under the stored key is what is left of the release time since the
// note's time; a note that is absent, damaged or ahead of the clock costs the whole release time
// and never more.
TEST(I2pSessionNote, WaitIsWhatIsLeftOfTheReleaseTime) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    TempDir tmp;
    // The note sits beside the key file, under the key's name with ".session" as its extension.
    const fs::path note = i2p_session_note_path(fs::path(tmp.path()) / "i2p" / "i2p_iface_4.i2p");
    EXPECT_EQ(note.filename(), "i2p_iface_4.session");
    // A fixed time in milliseconds since the epoch, so written and read times compare exactly.
    const WallClock::time_point now{milliseconds(1'700'000'000'123)};
    EXPECT_EQ(read_i2p_session_note(note).state, I2pSessionNote::State::Absent);
    // An absent note costs the full 10 s release time.
    EXPECT_EQ(i2p_release_wait(read_i2p_session_note(note), now), 10s);
    // The directory is the key's, made with it.
    EXPECT_FALSE(write_i2p_session_note(note, now));
    fs::create_directories(note.parent_path());

    const struct {
        milliseconds ago;
        nanoseconds wait;
    } times[] = {
        {0ms, 10s}, {3s, 7s}, {9999ms, 1ms}, {10s, 0s}, {1h, 0s}, {-1ms, 10s}, {-1h, 10s},
    };
    for (const auto& t : times) {
        ASSERT_TRUE(write_i2p_session_note(note, now - t.ago)) << t.ago.count();
        const I2pSessionNote read = read_i2p_session_note(note);
        ASSERT_EQ(read.state, I2pSessionNote::State::Time);
        // The time read equals the time written, so millisecond precision survives the round trip.
        EXPECT_EQ(read.at, now - t.ago);
        EXPECT_EQ(i2p_release_wait(read, now), t.wait) << t.ago.count();
    }
    EXPECT_EQ(mode_of(note), 0600u);
    // The note is the only entry in its directory, so no temporary file remains after the writes.
    EXPECT_EQ(fs::directory_iterator(note.parent_path())->path(), note) << "a temporary file left";

    const std::string damaged[] = {"",
                                   "soon",
                                   "12 34",
                                   "-5",
                                   "1.5",
                                   "99999999999999999999",
                                   "10000000000001",
                                   std::string(100, '1')};
    // Each of these texts reads as damaged and costs the full 10 s.
    for (const auto& text : damaged) {
        std::ofstream(note, std::ios::trunc) << text;
        EXPECT_EQ(read_i2p_session_note(note).state, I2pSessionNote::State::Damaged) << text;
        EXPECT_EQ(i2p_release_wait(read_i2p_session_note(note), now), 10s) << text;
    }
    // Surrounding white space is accepted. 1700000000000 ms is 123 ms before now, so the wait is
    // 10000 - 123 = 9877 ms.
    std::ofstream(note, std::ios::trunc) << " 1700000000000\n";
    EXPECT_EQ(i2p_release_wait(read_i2p_session_note(note), now), 9877ms);
    fs::remove(note);
    // A directory at the note's path also reads as damaged rather than failing.
    fs::create_directory(note);
    EXPECT_EQ(read_i2p_session_note(note).state, I2pSessionNote::State::Damaged);
}

// Six letters after the prefix, as the bridge sees them (13 characters in all).
TEST(I2pKeys, SessionIds) {
    std::set<std::string> seen;
    // Six letters give 26^6 possible ids, so requiring more than 45 distinct ids out of 50 still
    // allows a few repeats.
    for (int i = 0; i < 50; ++i) {
        const std::string id = new_sam_session_id();
        ASSERT_EQ(id.size(), 13u);
        EXPECT_TRUE(id.starts_with("galden-"));
        // The search starts at index 7, just after the seven-character prefix, so only the six
        // generated characters are checked.
        EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 7), std::string::npos);
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 45u);
}

}  // namespace
}  // namespace vorlane_std::interfaces
