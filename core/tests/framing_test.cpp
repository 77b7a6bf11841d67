/*
 * Tests the byte-stream framings (the flag-and-escape HDLC decoder and encoder, and KISS), the
 * AX.25 UI header, and BLE fragmentation and reassembly. The decoders get hand-written streams,
 * random packets split at random points, and streams compared against plain byte-at-a-time models,
 * so their block-wise fast paths must follow the simple rules exactly. Decoders keep their state
 * across push calls, so a frame may start in one call and end in another; in_frame and reset let a
 * caller see and drop an unfinished frame. The BLE reassembler is fed one fragment at a time with
 * a timestamp, and its drop count, held fragments and expected total are checked after every
 * refused or completed message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/src/framing/ax25.hpp"
#include "core/src/framing/ble.hpp"
#include "core/src/framing/hdlc.hpp"
#include "core/src/framing/kiss.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;
using namespace vorlane_core::framing;
using vorlane_core::test::H;
using vorlane_core::test::random_bytes;

namespace vorlane_core::framing {
// Readable failure output.
void PrintTo(const HdlcEvent& e, std::ostream* os) {
    *os << (e.kind == HdlcEvent::Kind::Frame ? "Frame(" + to_hex(e.frame) + ")" : "FrameTooLong");
}
// gtest finds these PrintTo overloads through argument-dependent lookup, so they sit in the
// framing namespace next to the types. The command prints as an int so it never shows as a raw
// character.
void PrintTo(const KissFrame& f, std::ostream* os) {
    *os << "(" << int(f.command) << ", " << to_hex(f.data) << ")";
}
// The kind prints as its integer value, followed by the message bytes in hex.
void PrintTo(const BleReassembly& r, std::ostream* os) {
    *os << int(r.kind) << ":" << to_hex(r.message);
}
}  // namespace vorlane_core::framing

namespace {

// Shorthand for an expected Frame event that holds the given bytes.
HdlcEvent frame(Bytes b) {
    return {HdlcEvent::Kind::Frame, std::move(b)};
}
// The expected event for a discarded over-long frame; it carries no bytes.
const HdlcEvent kTooLong{HdlcEvent::Kind::FrameTooLong, {}};

// Feeds `stream` in pieces of random length (0 to 7 bytes), collecting everything pushed out.
template <class Decoder>
auto push_split(Decoder& d, ByteView stream, std::mt19937_64& rng) {
    // The result type follows whatever push returns, so one helper serves both HDLC events and
    // KISS frames.
    decltype(d.push({})) out;
    std::size_t at = 0;
    while (at < stream.size()) {
        // rng() % 8 can be zero, so empty pushes get tested too. The min keeps the last piece
        // inside the stream.
        std::size_t n = std::min<std::size_t>(rng() % 8, stream.size() - at);
        auto got = d.push(stream.subspan(at, n));
        out.insert(out.end(), got.begin(), got.end());
        at += n;
    }
    return out;
}

// A packet that holds every special byte of both framings, in runs and alone.
Bytes awkward_packet(std::mt19937_64& rng, std::size_t n) {
    Bytes p = random_bytes(rng, n);
    static constexpr std::uint8_t kSpecial[] = {0x7E, 0x7D, 0xC0, 0xDB, 0xDC, 0xDD, 0x5E, 0x5D};
    // About one byte in four is overwritten with a special byte, so runs of special bytes turn up
    // by chance.
    for (auto& b : p)
        if (rng() % 4 == 0) b = kSpecial[rng() % std::size(kSpecial)];
    return p;
}

TEST(Hdlc, DecodesWorkedInputs) {
    struct Case {
        const char* name;
        Bytes in;
        std::vector<HdlcEvent> out;
    };
    // Noise before the first flag is skipped. A closing flag does not open the next frame, so 02
    // between two frames is noise and the last flag opens a new frame. A flag met while an escape
    // is pending still closes the frame and drops the escape. Back-to-back flags never yield an
    // empty frame.
    const std::vector<Case> cases = {
        {"escaped flag", H("7E 01 7D 5E 02 7E"), {frame(H("01 7E 02"))}},
        {"escaped escape", H("7E 7D 5D 7E"), {frame(H("7D"))}},
        {"runs of flags", H("7E 7E 01 7E"), {frame(H("01"))}},
        {"byte between frames", H("7E 01 7E 02 7E"), {frame(H("01"))}},
        {"noise before the first flag", H("AA 7D BB 7E 01 7E"), {frame(H("01"))}},
        {"flag ends a frame with an escape pending",
         H("7E 01 7D 7E 7E 02 7E"),
         {frame(H("01")), frame(H("02"))}},
        {"unfinished frame", H("7E 01 02"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor argument is the largest frame the decoder will emit, counted after
        // unescaping.
        HdlcDecoder d(500);
        EXPECT_EQ(d.push(c.in), c.out);
        // Byte by byte gives the same.
        HdlcDecoder bytewise(500);
        std::vector<HdlcEvent> got;
        for (auto b : c.in) {
            auto e = bytewise.push(ByteView(&b, 1));
            got.insert(got.end(), e.begin(), e.end());
        }
        EXPECT_EQ(got, c.out);
        // And appending byte by byte to one caller's vector keeps what is already there.
        HdlcDecoder appending(500);
        // The vector starts with an unrelated event, to prove that push_into appends and does not
        // clear what is already there.
        std::vector<HdlcEvent> kept = {kTooLong};
        for (auto b : c.in)
            appending.push_into(ByteView(&b, 1), kept);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.front(), kTooLong);
        EXPECT_EQ(std::vector<HdlcEvent>(kept.begin() + 1, kept.end()), c.out);
    }
}

// Trace with maximum 4: in 7E 01 02 03 04 05, byte 05 would be the fifth, so FrameTooLong is
// emitted at once and the decoder leaves the frame. Everything up to the next flag is then noise,
// escapes included. An escaped 7D 5E counts as one byte after unescaping, so it overflows as the
// fifth byte.
TEST(Hdlc, OverLongFrameIsDiscardedAndDecodingResumes) {
    struct Case {
        const char* name;
        Bytes in;
        std::vector<HdlcEvent> out;
    };
    // Maximum 4 throughout.
    const std::vector<Case> cases = {
        {"exactly the maximum", H("7E 01 02 03 04 7E"), {frame(H("01 02 03 04"))}},
        {"one byte over", H("7E 01 02 03 04 05 7E 09 7E"), {kTooLong, frame(H("09"))}},
        {"over by an escaped byte", H("7E 01 02 03 04 7D 5E 7E 09 7E"), {kTooLong, frame(H("09"))}},
        {"escapes after the overflow are noise",
         H("7E 01 02 03 04 05 7D 7E 7D 5E 7E"),
         {kTooLong, frame(H("7E"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh decoder for each case, so no state carries over between rows.
        HdlcDecoder d(4);
        EXPECT_EQ(d.push(c.in), c.out);
    }
}

// The buffer never starts larger than the maximum. A large maximum starts the buffer at
// kHdlcInitialCapacity; it grows while a long frame builds and drops back to that size once an
// over-long frame is thrown away.
TEST(Hdlc, BufferStartsSmallAndShrinksAfterOverLongFrame) {
    EXPECT_EQ(HdlcDecoder(100).buffer_capacity(), 100u);
    HdlcDecoder d(262144);
    EXPECT_EQ(d.buffer_capacity(), kHdlcInitialCapacity);
    // 10000 bytes after one flag make an unfinished frame: nothing is emitted yet, but the buffer
    // has had to grow.
    Bytes big(10000, 0x11);
    big.insert(big.begin(), kHdlcFlag);
    EXPECT_TRUE(d.push(big).empty());
    EXPECT_GT(d.buffer_capacity(), kHdlcInitialCapacity);
    // 262144 more bytes push the same frame past the maximum, which yields one FrameTooLong and no
    // partial frame.
    EXPECT_EQ(d.push(Bytes(262144, 0x22)), std::vector<HdlcEvent>{kTooLong});
    EXPECT_EQ(d.buffer_capacity(), kHdlcInitialCapacity);
    // Decoding goes on as normal after the shrink.
    EXPECT_EQ(d.push(H("7E 33 7E")), std::vector<HdlcEvent>{frame(H("33"))});
}

// A frame that starts right after an over-long one regrows the shrunk buffer; it must still
// stop at the maximum. The stream is the fuzzer's seed (fuzz/seeds/fuzz_hdlc) without its two
// parameter bytes: maximum 1021, then 7E, 1022 bytes, 7E, 600 bytes, an escape and 10 bytes.
TEST(Hdlc, BufferNeverRegrowsPastTheMaximum) {
    // Trace: the first frame overflows at its 1022nd byte. The following flag opens a frame that
    // takes 600 bytes, one escaped byte and 10 more, 611 in all, which is under the maximum of
    // 1021.
    Bytes stream{kHdlcFlag};
    stream.insert(stream.end(), 1022, 0x01);
    stream.push_back(kHdlcFlag);
    stream.insert(stream.end(), 600, 0x01);
    stream.insert(stream.end(), {kHdlcEscape, 0x5E});
    stream.insert(stream.end(), 10, 0x01);
    // There are three splits, each with a fresh decoder: the whole stream at once, 16-byte pieces
    // and single bytes.
    for (std::size_t step : {stream.size(), std::size_t{16}, std::size_t{1}}) {
        SCOPED_TRACE(step);
        HdlcDecoder d(1021);
        std::vector<HdlcEvent> events;
        for (std::size_t at = 0; at < stream.size(); at += step) {
            auto got = d.push(ByteView(stream).subspan(at, std::min(step, stream.size() - at)));
            events.insert(events.end(), got.begin(), got.end());
            // The bound is checked after every piece, not just at the end, because the buffer
            // grows in the middle of the stream.
            EXPECT_LE(d.buffer_capacity(), 1021u);
        }
        EXPECT_EQ(events, std::vector<HdlcEvent>{kTooLong});
        // The unfinished frame is whole and finishes normally.
        auto last = d.push(H("7E"));
        ASSERT_EQ(last.size(), 1u);
        // 600 + 1 + 10 = 611 bytes, the escape pair counting as one byte.
        EXPECT_EQ(last[0].frame.size(), 611u);
    }
}

// hdlc_encode_into replaces what the output held, so the three bytes already there are gone. An
// empty packet encodes as two flags only.
TEST(Hdlc, Encodes) {
    Bytes out{1, 2, 3};
    hdlc_encode_into({}, out);
    EXPECT_EQ(out, H("7E 7E"));
    hdlc_encode_into(H("01 7E 7D 02 5E"), out);
    // As the expected bytes show, 7E becomes 7D 5E and 7D becomes 7D 5D, while a bare 5E passes
    // unchanged.
    EXPECT_EQ(out, H("7E 01 7D 5E 7D 5D 02 5E 7E"));
    // A reused buffer stops growing after the first large packet.
    hdlc_encode_into(Bytes(1000, 0x7E), out);
    // Each of the 1000 flag bytes escapes to two bytes, plus two framing flags: 2002.
    EXPECT_EQ(out.size(), 2002u);
    auto cap = out.capacity();
    hdlc_encode_into(Bytes(500, 0x7D), out);
    // 500 escaped bytes need 1002 bytes, which fit in the capacity left by the larger packet, so
    // the buffer is not reallocated.
    EXPECT_EQ(out.capacity(), cap);
}

// The predicted length is what the encoder writes, escapes at either end included.
TEST(Hdlc, EncodedLengthMatchesTheEncoder) {
    // The cases include a 300-byte all-escape packet and a 300-byte packet of 5E, which passes
    // unescaped, so both ends of the size prediction are covered.
    const Bytes cases[] = {{},
                           H("01 02 03"),
                           H("7E"),
                           H("7D 7E 7D"),
                           H("7E 01 7D 5E 7D 5D 02 5E 7E"),
                           Bytes(300, 0x7D),
                           Bytes(300, 0x5E)};
    Bytes out;
    for (const Bytes& c : cases) {
        // out is reused across cases, which only works because encoding replaces its contents
        // rather than appending.
        hdlc_encode_into(c, out);
        EXPECT_EQ(hdlc_encoded_len(c), out.size()) << c.size();
    }
}

// Eight random packets full of special bytes are framed, joined after two noise bytes and decoded
// from random splits. Packets run from 1 to 300 bytes, at least 1 because an empty frame yields no
// event, and at most the maximum of 300, so none overflows.
TEST(Hdlc, RoundTripsAnySplitOfTheStream) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 50; ++round) {
        std::vector<HdlcEvent> sent;
        Bytes stream = H("00 7D");  // line noise before the first flag
        Bytes framed;
        for (int i = 0; i < 8; ++i) {
            Bytes p = awkward_packet(rng, 1 + rng() % 300);
            // framed is overwritten on each call, so it holds only this packet's frame before
            // being appended.
            hdlc_encode_into(p, framed);
            stream.insert(stream.end(), framed.begin(), framed.end());
            sent.push_back(frame(std::move(p)));
        }
        HdlcDecoder d(300);
        ASSERT_EQ(push_split(d, stream, rng), sent);
    }
}

// A KISS frame starts at a FEND. The next byte is taken unescaped as the command, and the data is
// unescaped up to the next FEND, which also opens the following frame. A FEND pair with no command
// yields nothing. After FESC, an unknown byte is kept as it is.
TEST(Kiss, DecodesWorkedInputs) {
    struct Case {
        const char* name;
        Bytes in;
        std::vector<KissFrame> out;
    };
    const std::vector<Case> cases = {
        {"empty data", H("C0 00 C0"), {{0x00, {}}}},
        {"no command", H("C0 C0"), {}},
        {"escapes", H("C0 00 DB DC DB DD C0"), {{0x00, H("C0 DB")}}},
        {"command byte taken as it is", H("C0 DB 01 C0"), {{0xDB, H("01")}}},
        {"unknown escape keeps the byte", H("C0 10 DB 41 C0"), {{0x10, H("41")}}},
        {"noise outside frames", H("01 DB 02 C0 00 05 C0"), {{0x00, H("05")}}},
        {"a FEND closes and opens", H("C0 00 01 C0 00 02 C0"), {{0x00, H("01")}, {0x00, H("02")}}},
        {"unfinished frame", H("C0 00 01"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KissDecoder d(500);
        EXPECT_EQ(d.push(c.in), c.out);
        // No case reaches the 500-byte maximum, so the over-long count stays at zero.
        EXPECT_EQ(d.frames_too_long(), 0u);
    }
}

// Unlike HDLC, KISS emits no event for an over-long frame; it only counts it, and the frame is
// dropped whole rather than cut at the maximum. In the two-frame case, both frames overflow at
// their fourth data byte, the trailing 05 is noise and the final FEND only opens a new frame.
TEST(Kiss, OverLongFrameIsDiscardedAndCountedNotCut) {
    struct Case {
        const char* name;
        Bytes in;
        std::vector<KissFrame> out;
        std::uint64_t too_long;
    };
    // Maximum 3 throughout.
    const std::vector<Case> cases = {
        {"exactly the maximum", H("C0 00 01 02 03 C0"), {{0x00, H("01 02 03")}}, 0},
        {"one byte over", H("C0 00 01 02 03 04 C0 00 05 C0"), {{0x00, H("05")}}, 1},
        {"over by an escaped byte", H("C0 00 01 02 03 DB DC C0 00 05 C0"), {{0x00, H("05")}}, 1},
        {"two over-long frames", H("C0 00 01 02 03 04 C0 00 01 02 03 04 05 C0"), {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KissDecoder d(3);
        EXPECT_EQ(d.push(c.in), c.out);
        EXPECT_EQ(d.frames_too_long(), c.too_long);
    }
}

// kiss_encode_into replaces out. It writes a FEND, then the command byte unescaped even when it
// equals C0, then the escaped data and a closing FEND.
TEST(Kiss, Encodes) {
    Bytes out{9};
    kiss_encode_into(0x00, {}, out);
    EXPECT_EQ(out, H("C0 00 C0"));
    kiss_encode_into(0xC0, H("01 C0 DB DC 02"), out);
    EXPECT_EQ(out, H("C0 C0 01 DB DC DB DD DC 02 C0"));
}

// Same scheme as the HDLC round trip, but empty packets are allowed here, because a KISS frame
// with a command and no data still decodes.
TEST(Kiss, RoundTripsAnySplitOfTheStream) {
    std::mt19937_64 rng(6);
    for (int round = 0; round < 50; ++round) {
        std::vector<KissFrame> sent;
        // An escape and a byte come before the first FEND and must be ignored as line noise.
        Bytes stream = H("DB 55");
        Bytes framed;
        for (int i = 0; i < 8; ++i) {
            // The command byte travels unescaped, so FEND can't be one.
            auto cmd = static_cast<std::uint8_t>(rng() % kKissFend);
            Bytes p = awkward_packet(rng, rng() % 300);
            kiss_encode_into(cmd, p, framed);
            stream.insert(stream.end(), framed.begin(), framed.end());
            sent.push_back({cmd, std::move(p)});
        }
        KissDecoder d(300);
        ASSERT_EQ(push_split(d, stream, rng), sent);
    }
}

// A session times out a frame whose end never comes, then resets the decoder: what it held is
// gone and the next frame decodes whole.
TEST(Kiss, PartialFrameCanBeSeenAndDropped) {
    KissDecoder d(500);
    EXPECT_FALSE(d.in_frame());
    EXPECT_TRUE(d.push(H("C0")).empty());
    EXPECT_FALSE(d.in_frame()) << "an idle line after a FEND holds nothing";
    // After the FEND, 00 is the command, 01 is data and DB is a pending escape, so a frame is
    // under way.
    EXPECT_TRUE(d.push(H("00 01 DB")).empty());
    EXPECT_TRUE(d.in_frame());
    // DC finishes the escape as C0 and the FEND closes the frame. That FEND also readies a new
    // frame, though in_frame reads false until a byte follows.
    EXPECT_EQ(d.push(H("DC C0")), (std::vector<KissFrame>{{0x00, H("01 C0")}}));
    EXPECT_FALSE(d.in_frame());

    // Because of that FEND, 00 here is a new command. The frame is then dropped in the middle of
    // an escape by reset.
    EXPECT_TRUE(d.push(H("00 01 02 DB")).empty());
    d.reset();
    EXPECT_FALSE(d.in_frame());
    EXPECT_TRUE(d.push(H("DC 03 C0")).empty()) << "the rest of the dropped frame is noise";
    // The FEND in the previous push opened this frame, so 05 is its command.
    EXPECT_EQ(d.push(H("05 06 C0")), (std::vector<KissFrame>{{0x05, H("06")}}));
}

TEST(Hdlc, PartialFrameCanBeSeenAndDropped) {
    HdlcDecoder d(564);
    EXPECT_FALSE(d.in_frame());
    EXPECT_TRUE(d.push(H("7E 01 7D")).empty());
    EXPECT_TRUE(d.in_frame());
    d.reset();
    EXPECT_FALSE(d.in_frame());
    // 5E would have finished the escape, but after reset it is noise, and so is 02. The flag then
    // opens a frame.
    EXPECT_TRUE(d.push(H("5E 02 7E")).empty()) << "bytes after a reset wait for a flag";
    EXPECT_TRUE(d.in_frame()) << "that flag opened a frame";
    EXPECT_EQ(d.push(H("03 7E")), (std::vector<HdlcEvent>{{HdlcEvent::Kind::Frame, H("03")}}));
    EXPECT_FALSE(d.in_frame());
}

// Byte-at-a-time forms of the two decoders, as plain as they can be written: the real ones
// search and copy sixteen bytes at a time, grow their buffer and skip runs whole, and must
// still give exactly what these give on any stream, however it is split.
struct HdlcModel {
    // The largest frame length, counted after unescaping.
    std::size_t max;
    // in_frame is set by an opening flag and cleared when a non-empty frame closes or when a frame
    // overflows. escape records that the last byte was kHdlcEscape.
    bool in_frame = false, escape = false;
    Bytes buf = {};
    std::vector<HdlcEvent> out = {};

    // Leaving the frame on overflow makes every byte up to the next flag noise.
    void overflow() {
        out.push_back({HdlcEvent::Kind::FrameTooLong, {}});
        buf.clear();
        in_frame = escape = false;
    }
    // A flag outside a frame opens one. A flag inside a frame closes it only if bytes were
    // collected; otherwise it restarts the same frame, which is why runs of flags give no empty
    // frames.
    void push(std::uint8_t b) {
        if (!in_frame) {
            if (b != kHdlcFlag) return;
            in_frame = true;
            escape = false;
            buf.clear();
        } else if (b == kHdlcFlag) {
            if (!buf.empty()) {
                out.push_back({HdlcEvent::Kind::Frame, buf});
                buf.clear();
                in_frame = false;
            }
            escape = false;
        } else if (escape) {
            escape = false;
            // The size check comes before the append, so exactly max bytes are accepted and byte
            // max+1 overflows.
            if (buf.size() >= max) return overflow();
            // The escaped byte is restored by XOR with the mask.
            buf.push_back(b ^ kHdlcEscapeMask);
        } else if (b == kHdlcEscape) {
            escape = true;
        } else {
            if (buf.size() >= max) return overflow();
            buf.push_back(b);
        }
    }
};

struct KissModel {
    std::size_t max;
    // command_seen marks where the unescaped command byte ends and the data begins.
    bool in_frame = false, command_seen = false, escape = false;
    std::uint8_t command = 0;
    Bytes buf = {};
    std::vector<KissFrame> out = {};
    std::uint64_t too_long = 0;

    // Overflow emits no event and only bumps too_long. Clearing in_frame turns everything up to
    // the next FEND into noise.
    void overflow() {
        buf.clear();
        in_frame = command_seen = escape = false;
        ++too_long;
    }
    void push(std::uint8_t b) {
        // Every FEND closes a frame that has a command, even one with empty data, and always opens
        // a new frame.
        if (b == kKissFend) {
            if (in_frame && command_seen) out.push_back({command, buf});
            in_frame = true;
            command_seen = escape = false;
            buf.clear();
        } else if (!in_frame) {
            return;
        } else if (!command_seen) {
            command = b;
            command_seen = true;
        } else if (escape) {
            escape = false;
            if (buf.size() >= max) return overflow();
            // Only TFEND and TFESC map back to FEND and FESC; any other byte after FESC is kept as
            // it is.
            buf.push_back(b == kKissTfend ? kKissFend : b == kKissTfesc ? kKissFesc : b);
        } else if (b == kKissFesc) {
            escape = true;
        } else {
            if (buf.size() >= max) return overflow();
            buf.push_back(b);
        }
    }
};

// Runs of ordinary bytes of every length around the 16-byte blocks, between markers.
Bytes marker_stream(std::mt19937_64& rng, std::initializer_list<std::uint8_t> markers) {
    // Builds 40 segments, each a run of non-marker bytes followed by one to three marker slots.
    Bytes s;
    const std::vector<std::uint8_t> m(markers);
    for (int seg = 0; seg < 40; ++seg) {
        // One run in four may reach 199 bytes, so some runs cross many 16-byte blocks; the rest
        // stay under 40.
        const std::size_t run = rng() % 4 == 0 ? rng() % 200 : rng() % 40;
        for (std::size_t k = 0; k < run; ++k) {
            std::uint8_t b = static_cast<std::uint8_t>(rng());
            // Redraws until the byte is not a marker, so markers appear only in the marker slots.
            while (std::find(m.begin(), m.end(), b) != m.end())
                b = static_cast<std::uint8_t>(rng());
            s.push_back(b);
        }
        const std::size_t marks = 1 + rng() % 3;
        for (std::size_t k = 0; k < marks; ++k)
            s.push_back(rng() % 3 == 0 ? static_cast<std::uint8_t>(rng()) : m[rng() % m.size()]);
    }
    return s;
}

// Unlike push_split, pieces here are 1 to 100 bytes long, and a third of the time they take the
// whole rest of the stream, so long block-wise scans get exercised.
template <class Decoder>
auto push_in_pieces(Decoder& d, ByteView stream, std::mt19937_64& rng) {
    decltype(d.push({})) out;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min<std::size_t>(
            rng() % 3 == 0 ? stream.size() : 1 + rng() % 100, stream.size() - at);
        auto got = d.push(stream.subspan(at, n));
        out.insert(out.end(), got.begin(), got.end());
        at += n;
    }
    return out;
}

TEST(Hdlc, MatchesTheByteAtATimeModel) {
    std::mt19937_64 rng(62);
    for (int round = 0; round < 400; ++round) {
        // The maximum runs from 0 to 699, mostly under 70, so overflow is frequent. A maximum of 0
        // makes the first data byte of every frame overflow.
        const std::size_t max = rng() % 4 == 0 ? rng() % 700 : rng() % 70;
        const Bytes stream = marker_stream(rng, {kHdlcFlag, kHdlcEscape});
        HdlcModel model{max};
        for (auto b : stream)
            model.push(b);
        HdlcDecoder d(max);
        ASSERT_EQ(push_in_pieces(d, stream, rng), model.out) << "round " << round;
        // The capacity bound must also hold under random input.
        ASSERT_LE(d.buffer_capacity(), max);
        // in_frame must agree at the end too, even when a frame is still open.
        ASSERT_EQ(d.in_frame(), model.in_frame);
    }
}

TEST(Kiss, MatchesTheByteAtATimeModel) {
    std::mt19937_64 rng(63);
    for (int round = 0; round < 400; ++round) {
        const std::size_t max = rng() % 4 == 0 ? rng() % 700 : rng() % 70;
        const Bytes stream = marker_stream(rng, {kKissFend, kKissFesc});
        KissModel model{max};
        for (auto b : stream)
            model.push(b);
        KissDecoder d(max);
        ASSERT_EQ(push_in_pieces(d, stream, rng), model.out) << "round " << round;
        // The over-long count is compared along with the frames, since KISS reports overflow only
        // through that count.
        ASSERT_EQ(d.frames_too_long(), model.too_long) << "round " << round;
    }
}

// ax25_header returns an error-or-value; header() gives the 16 bytes built from the callsign and
// SSID.
TEST(Ax25, BuildsHeader) {
    auto f = ax25_header(as_bytes("N0CALL"), 7);
    ASSERT_TRUE(f);
    // "APZGNS" shifted, SSID 0; "N0CALL" shifted, SSID 7 with the last-address bit; UI; no L3.
    EXPECT_EQ(to_bytes(f->header()), H("82 A0 B4 8E 9C A6 60  9C 60 86 82 98 98 6F  03 F0"));
    auto short_call = ax25_header(as_bytes("AB1"), 0);
    ASSERT_TRUE(short_call);
    EXPECT_EQ(to_bytes(short_call->header()),
              H("82 A0 B4 8E 9C A6 60  82 84 62 40 40 40 61  03 F0"));
    // The SSID sits in bits 1 to 4 of byte 13, as the read-back in the next test shows, so SSID 15
    // turns 61 into 7F.
    EXPECT_EQ(ax25_header(as_bytes("AB1"), 15)->header()[13], 0x7F);
}

// A short callsign is padded with spaces shifted like its letters (0x40), so a station reading
// the address back gets the callsign and trailing spaces, never a control character.
TEST(Ax25, PadsShortCallsignsWithShiftedSpaces) {
    // Each case pairs a callsign and SSID with the seven source-address bytes expected in the
    // header.
    struct Case {
        std::string_view call;
        unsigned ssid;
        Bytes source;  // callsign field and SSID byte
    };
    const std::vector<Case> cases = {
        {"N0A", 0, H("9C 60 82 40 40 40 61")},
        {"N0AA", 2, H("9C 60 82 82 40 40 65")},
        {"N0AAA", 1, H("9C 60 82 82 82 40 63")},
        {"N0CALL", 15, H("9C 60 86 82 98 98 7F")},
    };
    for (const auto& c : cases) {
        auto f = ax25_header(as_bytes(c.call), c.ssid);
        ASSERT_TRUE(f) << c.call;
        const Bytes h = to_bytes(f->header());
        EXPECT_EQ(Bytes(h.begin(), h.begin() + 7), H("82 A0 B4 8E 9C A6 60")) << c.call;
        EXPECT_EQ(Bytes(h.begin() + 7, h.begin() + 14), c.source) << c.call;
        // Read back as a receiving station does: each byte shifted right.
        std::string read_back;
        // Bytes 7 to 12 hold the source callsign, each byte shifted left one bit.
        for (std::size_t i = 7; i < 13; ++i)
            read_back.push_back(static_cast<char>(h[i] >> 1));
        std::string padded(c.call);
        padded.resize(6, ' ');
        EXPECT_EQ(read_back, padded) << c.call;
        EXPECT_EQ((h[13] >> 1) & 0x0F, c.ssid) << c.call;
    }
}

// Callsigns must be 1 to 6 bytes long and SSIDs 0 to 15. When both are wrong, the length error is
// the one reported.
TEST(Ax25, RefusesBadCallsignAndSsid) {
    struct Case {
        std::string_view call;
        unsigned ssid;
        Ax25Error err;
    };
    const std::vector<Case> cases = {
        {"AB", 20, Ax25Error::CallsignLength},  // length is checked first
        {"", 0, Ax25Error::CallsignLength},    {"ABCDEFG", 0, Ax25Error::CallsignLength},
        {"ABC", 16, Ax25Error::SsidRange},     {"ABC", 256, Ax25Error::SsidRange},
    };
    for (const auto& c : cases) {
        auto f = ax25_header(as_bytes(c.call), c.ssid);
        ASSERT_FALSE(f) << c.call;
        EXPECT_EQ(f.error(), c.err) << c.call;
    }
    EXPECT_EQ(fmt::format("{:?}", Ax25Error::SsidRange), "SsidRange");
}

// encapsulate puts the 16-byte header in front of the payload: 2 + 16 = 18.
TEST(Ax25, EncapsulatesAndStrips) {
    auto f = ax25_header(as_bytes("N0CALL"), 1);
    ASSERT_TRUE(f);
    Bytes framed = f->encapsulate(H("AA BB"));
    EXPECT_EQ(framed.size(), 18u);
    EXPECT_EQ(to_bytes(*ax25_strip_header(framed)), H("AA BB"));
    EXPECT_FALSE(ax25_strip_header(Bytes(16, 0)));
    EXPECT_FALSE(ax25_strip_header({}));
    // ax25_strip_header refuses anything that is not longer than the header, so 16 bytes or fewer
    // fail and 17 bytes leave a 1-byte payload.
    EXPECT_EQ(ax25_strip_header(Bytes(17, 0))->size(), 1u);
}

// Fragment header layout, as these tests write it: type, a two-byte sequence number and a two-byte
// total.
Bytes fragment_header(const Bytes& f) {
    return Bytes(f.begin(), f.begin() + kBleHeaderSize);
}

// At MTU 23 each fragment carries 23 - 8 = 15 bytes, so 100 bytes need 7 fragments: six full ones
// and a last one of 10. Types are 1 for the first, 2 for the middle ones and 3 for the last.
TEST(BleFragment, SplitsAtMtuMinusEight) {
    Bytes data(100);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    auto frags = ble_fragment(data, 23);
    ASSERT_TRUE(frags);
    ASSERT_EQ(frags->size(), 7u);
    const std::uint8_t types[] = {1, 2, 2, 2, 2, 2, 3};
    for (std::size_t i = 0; i < 7; ++i) {
        const Bytes& f = (*frags)[i];
        EXPECT_EQ(fragment_header(f), (Bytes{types[i], 0, static_cast<std::uint8_t>(i), 0, 7}));
        EXPECT_EQ(f.size() - kBleHeaderSize, i < 6 ? 15u : 10u);
        // Byte 5 is the first payload byte; it equals the fragment's offset because data[i] = i.
        EXPECT_EQ(f[5], i * 15);
    }
}

TEST(BleFragment, SmallAndEdgeSizes) {
    auto empty = ble_fragment({}, 23);
    ASSERT_TRUE(empty);
    // A message that fits in one fragment, empty or 15 bytes at MTU 23, yields a single fragment
    // with type 1, sequence 0 and total 1.
    EXPECT_EQ(*empty, std::vector<Bytes>{H("01 0000 0001")});
    auto one = ble_fragment(Bytes(15, 0xAB), 23);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(fragment_header((*one)[0]), H("01 0000 0001"));
    auto min_mtu = ble_fragment(H("01 02"), kBleMinMtu);
    ASSERT_TRUE(min_mtu);
    // The smallest MTU leaves one payload byte per fragment, so two bytes need a first and a last
    // fragment.
    EXPECT_EQ(*min_mtu, (std::vector<Bytes>{H("01 0000 0002 01"), H("03 0001 0002 02")}));
    // At one byte per fragment, 65535 bytes fill the two-byte total field exactly.
    EXPECT_EQ(ble_fragment(Bytes(65535, 0), kBleMinMtu)->size(), 65535u);
}

TEST(BleFragment, RefusesUnusableMtuAndOverflowingTotal) {
    // MTUs of 8 or less leave no room for payload, so they are refused even for empty data.
    for (std::size_t mtu : {0u, 5u, 8u}) {
        SCOPED_TRACE(mtu);
        EXPECT_EQ(ble_fragment(H("01"), mtu).error(), BleFragmentError::MtuTooSmall);
        EXPECT_EQ(ble_fragment({}, mtu).error(), BleFragmentError::MtuTooSmall);
    }
    // 65536 one-byte fragments would overflow the total field.
    EXPECT_EQ(ble_fragment(Bytes(65536, 0), kBleMinMtu).error(),
              BleFragmentError::TooManyFragments);
    EXPECT_EQ(fmt::format("{:?}", BleFragmentError::MtuTooSmall), "MtuTooSmall");
}

// Cutting into a reused list gives the same fragments as a fresh one, whatever it held.
TEST(BleFragment, IntoAReusedList) {
    // The list starts with stale contents, which each successful call must replace entirely.
    std::vector<Bytes> out = {H("AA BB"), H("CC")};
    for (std::size_t len : {100u, 7u, 0u, 500u, 30u}) {
        SCOPED_TRACE(len);
        const Bytes data(len, static_cast<std::uint8_t>(len));
        ASSERT_TRUE(ble_fragment_into(data, 23, out));
        EXPECT_EQ(out, *ble_fragment(data, 23));
    }
    // A refused call leaves the list empty rather than keeping the earlier fragments.
    EXPECT_EQ(ble_fragment_into(H("01"), 8, out).error(), BleFragmentError::MtuTooSmall);
    EXPECT_TRUE(out.empty());
}

using Kind = BleReassembly::Kind;

// Only the first fragment has to arrive first; the rest are shuffled. Each Pending push records
// its timestamp. Completion clears the expected total, the held fragments and the timestamp, but
// keeps last_completed_fragments at 7.
TEST(BleReassembler, CompletesInAnyOrderAfterTheFirst) {
    std::mt19937_64 rng(9);
    Bytes data = random_bytes(rng, 100);
    auto frags = *ble_fragment(data, 23);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(frags.begin() + 1, frags.end(), rng);
        BleReassembler r(23, 500);
        for (std::size_t i = 0; i + 1 < frags.size(); ++i) {
            EXPECT_EQ(r.push(frags[i], 1000 + i).kind, Kind::Pending);
            EXPECT_EQ(r.last_fragment_at(), 1000 + i);
        }
        EXPECT_EQ(r.push(frags.back(), 2000), (BleReassembly{Kind::Complete, data}));
        EXPECT_EQ(r.last_completed_fragments(), 7);
        EXPECT_EQ(r.expected_total(), 0);
        EXPECT_EQ(r.held_fragments(), 0u);
        EXPECT_FALSE(r.last_fragment_at());
        EXPECT_EQ(r.drops(), 0u);
    }
}

// The lengths straddle the 15-byte payload: 15 fits in one fragment, 16 needs two, and 500 is the
// reassembler's maximum.
TEST(BleReassembler, RoundTripsEmptyAndMaximumFrames) {
    for (std::size_t len : {0u, 1u, 15u, 16u, 500u}) {
        SCOPED_TRACE(len);
        Bytes data(len, 0x5A);
        BleReassembler r(23, 500);
        BleReassembly last;
        auto frags = ble_fragment(data, 23);
        ASSERT_TRUE(frags);
        for (const auto& f : *frags)
            last = r.push(f, 0);
        EXPECT_EQ(last, (BleReassembly{Kind::Complete, data}));
    }
}

TEST(BleReassembler, MiddleBeforeFirstIsInvalid) {
    auto frags = *ble_fragment(Bytes(40, 1), 23);
    BleReassembler r(23, 500);
    // A middle fragment with no message under way is Invalid but not counted as a drop, because
    // nothing was abandoned.
    EXPECT_EQ(r.push(frags[1], 0).kind, Kind::Invalid);
    EXPECT_EQ(r.drops(), 0u);
    EXPECT_EQ(r.push(frags[0], 0).kind, Kind::Pending);
    EXPECT_EQ(r.push(frags[1], 0).kind, Kind::Pending);
    EXPECT_EQ(r.push(frags[2], 0).kind, Kind::Complete);
}

TEST(BleReassembler, AbandonedMessagesAreCounted) {
    auto frags = *ble_fragment(Bytes(40, 1), 23);  // 3 fragments
    auto other = *ble_fragment(Bytes(20, 2), 23);  // 2 fragments
    {
        BleReassembler r(23, 500);
        // A repeated first fragment abandons the held message and starts it again.
        r.push(frags[0], 0);
        EXPECT_EQ(r.push(frags[0], 0).kind, Kind::Pending);
        EXPECT_EQ(r.drops(), 1u) << "two first fragments in a row";
    }
    {
        BleReassembler r(23, 500);
        r.push(frags[0], 0);
        // A type-0 fragment with total 1 is a whole message. It completes at once and abandons the
        // partial one.
        EXPECT_EQ(r.push(H("00 0000 0001 AA BB"), 0), (BleReassembly{Kind::Complete, H("AA BB")}));
        EXPECT_EQ(r.drops(), 1u) << "a whole message";
        EXPECT_EQ(r.last_completed_fragments(), 1);
        EXPECT_EQ(r.expected_total(), 0);
    }
    {
        BleReassembler r(23, 500);
        r.push(frags[0], 0);
        // other[1] has a different total, so it abandons the held message and is refused itself.
        // The old message's next fragment then finds nothing to join.
        EXPECT_EQ(r.push(other[1], 0).kind, Kind::Invalid);
        EXPECT_EQ(r.drops(), 1u) << "a fragment of another message";
        EXPECT_EQ(r.held_fragments(), 0u);
        EXPECT_EQ(r.push(frags[1], 0).kind, Kind::Invalid) << "the old message is gone";
    }
    {
        BleReassembler r(23, 500);
        // reset counts a drop only when a message is under way.
        r.reset();
        EXPECT_EQ(r.drops(), 0u) << "reset with nothing under way";
        r.push(frags[0], 5);
        r.reset();
        EXPECT_EQ(r.drops(), 1u);
        EXPECT_EQ(r.expected_total(), 0);
        EXPECT_FALSE(r.last_fragment_at());
    }
}

TEST(BleReassembler, LaterCopyOfASequenceNumberReplacesTheFirst) {
    BleReassembler r(23, 500);
    EXPECT_EQ(r.push(H("01 0000 0003 11"), 0).kind, Kind::Pending);
    EXPECT_EQ(r.push(H("02 0001 0003 22"), 0).kind, Kind::Pending);
    // A second copy of sequence 1 replaces the first, so two fragments stay held and 33 is the
    // byte assembled.
    EXPECT_EQ(r.push(H("02 0001 0003 33"), 0).kind, Kind::Pending);
    EXPECT_EQ(r.held_fragments(), 2u);
    EXPECT_EQ(r.push(H("03 0002 0003 44"), 0), (BleReassembly{Kind::Complete, H("11 33 44")}));
}

TEST(BleReassembler, RefusedFragmentsLeaveTheStateAlone) {
    // MTU 23 gives 15 payload bytes; a 500-byte frame needs 34 fragments.
    BleReassembler r(23, 500);
    EXPECT_EQ(r.max_fragments(), 34);
    // The header plus 16 bytes is one byte more than MTU 23 allows.
    Bytes long_payload = H("02 0001 0003");
    long_payload.resize(kBleHeaderSize + 16, 0xEE);
    // Total 0x23 is 35, one more than the 34 fragments a 500-byte frame needs.
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"shorter than the header", H("01 0000 00")},
        {"type above 3", H("04 0001 0003 AA")},
        {"total 0", H("02 0000 0000 AA")},
        {"sequence not below total", H("03 0003 0003 AA")},
        {"total beyond one maximum frame", H("01 0000 0023 AA")},
        {"payload beyond the MTU", long_payload},
    };
    // One fragment is held at time 7. Every refused fragment below must leave the drop count, the
    // total of 3, the single held fragment and that timestamp untouched.
    ASSERT_EQ(r.push(H("01 0000 0003 AA"), 7).kind, Kind::Pending);
    for (const auto& [name, f] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(r.push(f, 8).kind, Kind::Invalid);
        EXPECT_EQ(r.drops(), 0u);
        EXPECT_EQ(r.expected_total(), 3);
        EXPECT_EQ(r.held_fragments(), 1u);
        EXPECT_EQ(r.last_fragment_at(), 7u);
    }
    EXPECT_EQ(r.push(H("02 0001 0003 BB"), 9).kind, Kind::Pending);
    EXPECT_EQ(r.push(H("03 0002 0003 CC"), 9), (BleReassembly{Kind::Complete, H("AA BB CC")}));
    // The largest accepted total is the one a maximum frame needs.
    EXPECT_EQ(r.push(H("01 0000 0022 AA"), 0).kind, Kind::Pending);
}

// The fragment cap rounds up to whole fragments (7 of 15 bytes for 100 at MTU 23); the
// message may still not pass the maximum frame by a byte, in whichever fragment it does so.
TEST(BleReassembler, MessageBeyondTheMaximumFrameIsRefused) {
    // With a maximum of 100, all three lengths cut into 7 fragments at MTU 23, since 7 × 15 = 105.
    // The fragment cap passes them all, and only the byte limit refuses 101 and 105.
    for (std::size_t len : {100u, 101u, 105u}) {
        SCOPED_TRACE(len);
        const Bytes data(len, 0x5A);
        auto frags = *ble_fragment(data, 23);
        ASSERT_EQ(frags.size(), 7u);
        // The reassembler's maximum of 100 sits one byte below the refused lengths.
        BleReassembler r(23, 100);
        BleReassembly last;
        for (const auto& f : frags)
            last = r.push(f, 0);
        if (len == 100) {
            EXPECT_EQ(last, (BleReassembly{Kind::Complete, data}));
            EXPECT_EQ(r.drops(), 0u);
        } else {
            EXPECT_EQ(last.kind, Kind::Invalid);
            EXPECT_EQ(r.drops(), 1u);
            EXPECT_EQ(r.held_fragments(), 0u);
        }
    }
    // Out of order: the overflow shows on the last fragment to arrive.
    auto frags = *ble_fragment(Bytes(101, 1), 23);
    BleReassembler r(23, 100);
    EXPECT_EQ(r.push(frags[0], 0).kind, Kind::Pending);
    EXPECT_EQ(r.push(frags[6], 0).kind, Kind::Pending);
    for (std::size_t i = 1; i < 5; ++i)
        EXPECT_EQ(r.push(frags[i], 0).kind, Kind::Pending);
    // Before fragment 5 arrives, the held bytes are 5 × 15 + 11 = 86. Its 15 bytes bring the total
    // to 101, so the fragment that crosses the limit is the one refused.
    EXPECT_EQ(r.push(frags[5], 0).kind, Kind::Invalid);

    // So is a whole message, where the MTU lets one fragment carry more than the maximum.
    BleReassembler wide(200, 100);
    Bytes whole = H("00 0000 0001");
    whole.resize(kBleHeaderSize + 101, 0x5A);
    EXPECT_EQ(wide.push(whole, 0).kind, Kind::Invalid);
    whole.pop_back();
    EXPECT_EQ(wide.push(whole, 0), (BleReassembly{Kind::Complete, Bytes(100, 0x5A)}));
}

// MTU 8 leaves no payload, so the fragment cap is zero and even a whole-message fragment is
// Invalid.
TEST(BleReassembler, UnusableMtuRefusesEverything) {
    BleReassembler r(8, 500);
    EXPECT_EQ(r.max_fragments(), 0);
    EXPECT_EQ(r.push(H("01 0000 0001"), 0).kind, Kind::Invalid);
    EXPECT_EQ(r.push(H("00 0000 0001"), 0).kind, Kind::Invalid);
    EXPECT_EQ(BleReassembler(23, 0).max_fragments(), 1) << "an empty frame still needs one";
}

}  // namespace

// The two ends of a link learn the ATT MTU apart, so one reassembler takes fragments cut for
// any MTU of its range: as many as the smallest needs for a maximum frame, as long as the
// largest allows.
TEST(BleReassembler, TakesFragmentsCutForAnyMtuOfItsRange) {
    // The cap of 34 is what 15-byte fragments need to carry 500 bytes, the same as at MTU 23.
    BleReassembler r(BleMtuRange{}, 500);
    EXPECT_EQ(r.max_fragments(), 34);
    std::mt19937_64 rng(3);
    const Bytes data = random_bytes(rng, 500);
    // One reassembler takes each cut in turn, and each message completes without a drop.
    for (std::size_t mtu : {23u, 24u, 100u, 185u, 247u, 512u, 517u}) {
        SCOPED_TRACE(mtu);
        BleReassembly last;
        const auto frags = *ble_fragment(data, mtu);
        for (const auto& f : frags)
            last = r.push(f, 0);
        EXPECT_EQ(last, (BleReassembly{Kind::Complete, data}));
    }
    EXPECT_EQ(r.drops(), 0u);
    // One payload byte beyond the largest MTU, or one fragment beyond the smallest's count.
    EXPECT_EQ(r.push((*ble_fragment(Bytes(510, 1), 518))[0], 0).kind, Kind::Invalid);
    // A total of 35 is one past the 34-fragment cap, while 34 is accepted.
    EXPECT_EQ(r.push(H("01 0000 0023 AA"), 0).kind, Kind::Invalid);
    EXPECT_EQ(r.push(H("01 0000 0022 AA"), 0).kind, Kind::Pending);
    // The one-MTU form is the range of that MTU alone.
    EXPECT_EQ(BleReassembler(BleMtuRange{185, 185}, 500).max_fragments(),
              BleReassembler(185, 500).max_fragments());
}

// Copies of one sequence number, sent again and again, keep only the latest and never make
// the message wrong, however many arrive.
TEST(BleReassembler, RepeatedCopiesKeepTheLatest) {
    BleReassembler r(BleMtuRange{}, 500);
    ASSERT_EQ(r.push(H("01 0000 0003 11"), 0).kind, Kind::Pending);
    // A 200-byte middle payload, refilled with i each round, replaces the held copy 1000 times.
    // The message never grows, and it completes with only the last fill: 999 cast to a byte.
    Bytes middle = H("02 0001 0003");
    middle.resize(kBleHeaderSize + 200);
    for (int i = 0; i < 1000; ++i) {
        std::fill(middle.begin() + kBleHeaderSize, middle.end(), static_cast<std::uint8_t>(i));
        ASSERT_EQ(r.push(middle, 0).kind, Kind::Pending);
    }
    Bytes expect = H("11");
    expect.insert(expect.end(), 200, static_cast<std::uint8_t>(999));
    expect.push_back(0x33);
    EXPECT_EQ(r.push(H("03 0002 0003 33"), 0), (BleReassembly{Kind::Complete, expect}));
    // A first fragment copied again restarts the message, counted as a drop.
    r.push(H("01 0000 0002 44"), 0);
    r.push(H("01 0000 0002 55"), 0);
    EXPECT_EQ(r.drops(), 1u);
    // The completed message takes the newer first fragment, 55; the abandoned 44 is the single
    // drop.
    EXPECT_EQ(r.push(H("03 0001 0002 66"), 0), (BleReassembly{Kind::Complete, H("55 66")}));
}
