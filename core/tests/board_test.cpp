/*
 * Tests the board's byte protocol. A frame is A4 A5, a command byte, a two-byte big-endian length
 * and exactly that many payload bytes. The radio configuration body is 13 to 21 bytes with
 * optional trailing fields. The small payload readers each accept one exact shape. Encoders and
 * decoders are checked against literal bytes, and one test passes frames through the HDLC layer
 * that carries them.
 */
#include "core/src/ermo/board.hpp"

#include <gtest/gtest.h>

#include "core/src/framing/hdlc.hpp"

using namespace vorlane_core;
using namespace vorlane_core::board;

namespace {

using Kind = BoardFrameError::Kind;

TEST(BoardFrame, Encoders) {
    EXPECT_EQ(radio_query_frame(), (Bytes{0xA4, 0xA5, 0x07, 0x00, 0x00}));
    EXPECT_EQ(query_frame(), (Bytes{0xA4, 0xA5, 0x0A, 0x00, 0x00}));
    EXPECT_EQ(announce_frame(), (Bytes{0xA4, 0xA5, 0x0F, 0x00, 0x00}));
    EXPECT_EQ(media_profile_frame({.lora = true, .ble = true}),
              (Bytes{0xA4, 0xA5, 0x09, 0x00, 0x01, 0x03}));
    EXPECT_EQ(media_profile_frame({.lora = false, .ble = true}),
              (Bytes{0xA4, 0xA5, 0x09, 0x00, 0x01, 0x02}));
    EXPECT_EQ(media_profile_frame({}), (Bytes{0xA4, 0xA5, 0x09, 0x00, 0x01, 0x00}));
    // The reset request is not a framed command: it starts A4 A4 and has no length field.
    EXPECT_EQ(reset_request_frame(), (Bytes{0xA4, 0xA4, 0x55, 0xF8}));

    const Bytes big(300, 0x5A);
    // 300 is 0x012C, so the length bytes are 01 2C, and 5 header bytes plus 300 make 305.
    const Bytes f = encode_frame(0x84, big);
    ASSERT_EQ(f.size(), 305u);
    EXPECT_EQ(f[3], 0x01);
    EXPECT_EQ(f[4], 0x2C);
    auto d = decode_frame(f);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->command, 0x84);
    EXPECT_TRUE(std::equal(d->payload.begin(), d->payload.end(), big.begin(), big.end()));
}

TEST(BoardFrame, Decoding) {
    struct Case {
        Bytes bytes;
        std::optional<BoardFrameError> error;
        std::uint8_t command;
        Bytes payload;
        const char* why;
    };
    // Without the A4 A5 magic the error is NotBoardFrame with command 0. With the magic, any
    // length mismatch is BadLength carrying the command byte if one was read. The length must
    // equal the remaining bytes exactly, neither fewer nor more.
    const Case cases[] = {
        {{}, BoardFrameError{Kind::NotBoardFrame, 0}, 0, {}, "empty"},
        {{0xA4}, BoardFrameError{Kind::NotBoardFrame, 0}, 0, {}, "one byte"},
        {{0xA4, 0xA4, 0x01}, BoardFrameError{Kind::NotBoardFrame, 0}, 0, {}, "the config ACK"},
        {{0x7E, 0xA5, 0x85, 0, 0}, BoardFrameError{Kind::NotBoardFrame, 0}, 0, {}, "a packet"},
        {{0xA4, 0xA5}, BoardFrameError{Kind::BadLength, 0}, 0, {}, "the magic alone"},
        {{0xA4, 0xA5, 0x85}, BoardFrameError{Kind::BadLength, 0x85}, 0, {}, "no length"},
        {{0xA4, 0xA5, 0x85, 0x00}, BoardFrameError{Kind::BadLength, 0x85}, 0, {}, "half a length"},
        {{0xA4, 0xA5, 0x85, 0x00, 0x02, 0x01, 0x03}, std::nullopt, 0x85, {0x01, 0x03}, "exact"},
        {{0xA4, 0xA5, 0x85, 0x00, 0x02, 0x01, 0x03, 0x00},
         BoardFrameError{Kind::BadLength, 0x85},
         0,
         {},
         "one byte too many"},
        {{0xA4, 0xA5, 0x85, 0x00, 0x02, 0x01},
         BoardFrameError{Kind::BadLength, 0x85},
         0,
         {},
         "one byte short"},
        {{0xA4, 0xA5, 0x8A, 0xFF, 0xFF},
         BoardFrameError{Kind::BadLength, 0x8A},
         0,
         {},
         "a length past the buffer"},
        {{0xA4, 0xA5, 0x07, 0x00, 0x00}, std::nullopt, 0x07, {}, "empty payload"},
    };
    for (const auto& c : cases) {
        // is_frame looks only at the two magic bytes, not at the length.
        EXPECT_EQ(is_frame(c.bytes),
                  c.bytes.size() >= 2 && c.bytes[0] == 0xA4 && c.bytes[1] == 0xA5)
            << c.why;
        auto d = decode_frame(c.bytes);
        if (c.error) {
            EXPECT_EQ(d, std::unexpected(*c.error)) << c.why;
            continue;
        }
        ASSERT_TRUE(d) << c.why;
        EXPECT_EQ(d->command, c.command) << c.why;
        EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), c.payload) << c.why;
    }
    // The debug form names only the kind, not the command.
    EXPECT_EQ(fmt::format("{:?}", BoardFrameError{Kind::BadLength, 0x85}), "BadLength");
}

// The frames survive the HDLC layer that carries them, escapes and all.
TEST(BoardFrame, ThroughHdlc) {
    Bytes framed, stream;
    const RadioConfig rc{
        .frequency = 0x7E7D7E7D, .bandwidth = 125000, .spreading_factor = 7, .coding_rate = 5};
    for (const Bytes& f : {media_profile_frame({.lora = true}), encode_radio_config(rc)}) {
        framing::hdlc_encode_into(f, framed);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    framing::HdlcDecoder d(564);
    // Both frames are written into one stream, so a single push must yield two separate frames.
    auto events = d.push(stream);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].frame, media_profile_frame({.lora = true}));
    EXPECT_EQ(events[1].frame, encode_radio_config(rc));
}

// Truncating this 22-byte body to n bytes gives each length under test. Fields are big-endian: 33
// BE 27 A0 is 868'100'000 and 00 01 E8 48 is 125'000.
Bytes body(std::size_t n) {
    // 868.1 MHz, 125 kHz, SF 9, CR 5, 14 dBm, 18 symbols, then the optional fields.
    Bytes b = {0x33, 0xBE, 0x27, 0xA0, 0x00, 0x01, 0xE8, 0x48, 9,    5,    14,
               0x00, 18,   0x01, 0x02, 0x12, 0x34, 0x00, 0x64, 0xAB, 0xCD, 0xEE};
    b.resize(n);
    return b;
}

TEST(RadioConfigBody, LengthsTwelveToTwentyTwo) {
    // 12 bytes lack the last required field and 22 bytes are one past the longest form, so both
    // are rejected.
    EXPECT_EQ(decode_radio_config(body(12)), std::nullopt);
    EXPECT_EQ(decode_radio_config(body(22)), std::nullopt);
    for (std::size_t n = 13; n <= 21; ++n) {
        SCOPED_TRACE(n);
        auto c = decode_radio_config(body(n));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->frequency, 868'100'000u);
        EXPECT_EQ(c->bandwidth, 125'000u);
        EXPECT_EQ(c->spreading_factor, 9);
        EXPECT_EQ(c->coding_rate, 5);
        EXPECT_EQ(c->tx_power, 14);
        EXPECT_EQ(c->preamble_symbols, 18);
        EXPECT_EQ(c->csma_enabled, n >= 14);
        // Byte 14 is 0x02, yet it reads as true.
        EXPECT_EQ(c->flag2, n >= 15) << "any non-zero byte reads true";
        // The two-byte fields count only when whole: word1 needs 17 bytes, airtime_limit 19 (00 64
        // = 100), word3 all 21.
        EXPECT_EQ(c->word1, n >= 17 ? 0x1234 : 0);
        EXPECT_EQ(c->airtime_limit, n >= 19 ? 100 : 0);
        EXPECT_EQ(c->has_tail, n >= 19);
        EXPECT_EQ(c->word3, n == 21 ? 0xABCD : 0);
    }
}

TEST(RadioConfigBody, SpreadingFactorAndCodingRateBounds) {
    struct Case {
        std::uint8_t sf, cr;
        bool ok;
    };
    // Spreading factors 5 to 12 and coding rates 5 to 8 are accepted; one step past either end is
    // rejected.
    const Case cases[] = {{4, 5, false}, {13, 5, false}, {9, 4, false}, {9, 9, false},
                          {5, 5, true},  {12, 8, true},  {5, 8, true},  {12, 5, true}};
    for (const auto& c : cases) {
        Bytes b = body(13);
        // Bytes 8 and 9 of the body hold the spreading factor and coding rate.
        b[8] = c.sf;
        b[9] = c.cr;
        EXPECT_EQ(decode_radio_config(b).has_value(), c.ok) << int{c.sf} << "/" << int{c.cr};
    }
}

TEST(RadioConfigBody, BlockRoundTrip) {
    RadioConfig rc{.frequency = 868'100'000,
                   .bandwidth = 125'000,
                   .spreading_factor = 9,
                   .coding_rate = 5,
                   .tx_power = 14,
                   .preamble_symbols = 18,
                   .csma_enabled = true,
                   .flag2 = false,
                   .word1 = 0,
                   .airtime_limit = 100,
                   .word3 = 0x5555,
                   .has_tail = false};
    const Bytes block = encode_radio_config(rc);
    ASSERT_EQ(block.size(), kRadioConfigBlockLen);
    // The block is A4 A4 followed by the body, so decoding starts at offset 2.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 6), (Bytes{0xA4, 0xA4, 0x33, 0xBE, 0x27, 0xA0}));
    // Byte 15 of the block is body byte 13, csma_enabled.
    EXPECT_EQ(block[15], 1) << "a flag is written as the byte 1";
    EXPECT_EQ(encode_radio_config(RadioConfig{}).size(), kRadioConfigBlockLen);

    auto back = decode_radio_config(ByteView(block).subspan(2));
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_profile(*back, rc));
    EXPECT_EQ(back->airtime_limit, 100);
    // The encoder writes airtime_limit, so has_tail reads true on decoding even though rc set it
    // false.
    EXPECT_TRUE(back->has_tail);
    EXPECT_EQ(back->word3, 0) << "word 3 is not written";

    RadioConfig other = rc;
    other.tx_power = 2;
    other.airtime_limit = 7;
    // tx_power and airtime_limit are outside the comparison; preamble_symbols is inside it.
    EXPECT_TRUE(same_profile(other, rc)) << "only the five radio figures count";
    other.preamble_symbols = 19;
    EXPECT_FALSE(same_profile(other, rc));
}

TEST(BoardPayloads, Readers) {
    EXPECT_TRUE(is_config_ack(Bytes{0xA4, 0xA4, 0x01}));
    // A config ack is exactly A4 A4 01; an extra byte or the frame magic makes it something else.
    EXPECT_FALSE(is_config_ack(Bytes{0xA4, 0xA4, 0x01, 0x00}));
    EXPECT_FALSE(is_config_ack(Bytes{0xA4, 0xA5, 0x01}));

    // A refusal is exactly two bytes, the refused command then the reason.
    EXPECT_EQ(decode_refusal(Bytes{0x09, 0x06}), (Refusal{0x09, kReasonNotPersisted}));
    EXPECT_EQ(decode_refusal(Bytes{0x07}), std::nullopt);
    EXPECT_EQ(decode_refusal(Bytes{0x07, 0x01, 0x00}), std::nullopt);

    // Each byte is a media mask: bit 0 for LoRa, bit 1 for BLE, and no other bit is allowed.
    EXPECT_EQ(decode_media_report(Bytes{0x01, 0x03}),
              (MediaReport{{.lora = true}, {.lora = true, .ble = true}}));
    EXPECT_EQ(decode_media_report(Bytes{0x00, 0x02}), (MediaReport{{}, {.ble = true}}));
    EXPECT_EQ(decode_media_report(Bytes{0x04, 0x00}), std::nullopt) << "a mask past bit 1";
    EXPECT_EQ(decode_media_report(Bytes{0x00, 0x04}), std::nullopt);
    EXPECT_EQ(decode_media_report(Bytes{0x01}), std::nullopt);
    EXPECT_EQ(decode_media_report(Bytes{0x01, 0x01, 0x01}), std::nullopt);

    // A duty-hold notice is a state byte then a four-byte big-endian value; fewer than five bytes
    // is rejected.
    EXPECT_EQ(decode_duty_hold(Bytes{1, 0x00, 0x01, 0x02, 0x03}),
              (DutyHoldNotice{kDutyHeld, 0x00010203}));
    EXPECT_EQ(decode_duty_hold(Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0x99}),
              (DutyHoldNotice{kDutyLifted, 0xFFFFFFFF}))
        << "bytes after the fifth are ignored";
    EXPECT_EQ(decode_duty_hold(Bytes{2, 0, 0, 0, 0}), (DutyHoldNotice{2, 0}))
        << "an unknown state is the caller's to report";
    EXPECT_EQ(decode_duty_hold(Bytes{1, 0, 0, 0}), std::nullopt);
}

}  // namespace
