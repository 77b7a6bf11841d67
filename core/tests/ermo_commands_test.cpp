/*
 * Tests the Ermo command builders and reply parsers. Each builder returns one or more complete
 * KISS frames as bytes, each a FEND-delimited command byte followed by an escaped payload. The
 * tests compare those frames with literal byte strings, join them into the configuration burst and
 * pass them back through framing::KissDecoder to show the framing reverses. The parsers take a
 * reply payload and return an optional or a vector whose contents depend on its length, which the
 * tests probe at each threshold and one byte below it.
 */
#include "core/src/ermo/commands.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "core/src/framing/kiss.hpp"

using namespace vorlane_core;
using namespace vorlane_core::ermo;

namespace {

// Joins built frames into one byte stream, in the given order, as if they were written back to
// back.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ErmoCommands, Builders) {
    struct Case {
        Bytes got;
        Bytes want;
        const char* what;
    };
    // Multi-byte arguments go out most significant byte first, as cmd_st_alock(0x0102) giving 0x01
    // 0x02 shows. Only payload and index bytes are escaped: FEND 0xC0 becomes 0xDB 0xDC and FESC
    // 0xDB becomes 0xDB 0xDD, while the command byte and the delimiters stay as they are.
    // cmd_select_interface and cmd_data_vport emit two whole frames, the selection first.
    const Case cases[] = {
        {cmd_frequency(137'000'000), {0xC0, 0x01, 0x08, 0x2A, 0x74, 0x40, 0xC0}, "frequency"},
        {cmd_frequency(863'000'000),
         {0xC0, 0x01, 0x33, 0x70, 0x55, 0xDB, 0xDC, 0xC0},
         "863 MHz ends in 0xC0, escaped"},
        {cmd_bandwidth(125'000), {0xC0, 0x02, 0x00, 0x01, 0xE8, 0x48, 0xC0}, "bandwidth"},
        {cmd_txpower(14), {0xC0, 0x03, 0x0E, 0xC0}, "txpower"},
        {cmd_txpower(0xDB), {0xC0, 0x03, 0xDB, 0xDD, 0xC0}, "a payload FESC is escaped"},
        {cmd_sf(8), {0xC0, 0x04, 0x08, 0xC0}, "sf"},
        {cmd_cr(5), {0xC0, 0x05, 0x05, 0xC0}, "cr"},
        {cmd_radio_state(1), {0xC0, 0x06, 0x01, 0xC0}, "radio on"},
        {cmd_leave(), {0xC0, 0x0A, 0xFF, 0xC0}, "leave"},
        {cmd_st_alock(0x0102), {0xC0, 0x0B, 0x01, 0x02, 0xC0}, "short-term lock"},
        {cmd_lt_alock(0xC0DB), {0xC0, 0x0C, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, "long-term lock"},
        {cmd_data(Bytes{0x01, 0xC0, 0xDB, 0x02}),
         {0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0},
         "data escaped, command byte not"},
        {cmd_data({}), {0xC0, 0x00, 0xC0}, "empty packet"},
        {detect_sequence(),
         {0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0, 0x48, 0x00, 0xC0, 0x49, 0x00, 0xC0},
         "detect sequence"},
        {detect_sequence_with_interfaces(),
         {0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0, 0x48, 0x00, 0xC0, 0x49, 0x00, 0xC0, 0x71, 0x00,
          0xC0},
         "detect sequence with interfaces"},
        {heartbeat_frame(), {0xC0, 0x08, 0x73, 0xC0}, "heartbeat"},
        {ready_query_frame(), {0xC0, 0x0F, 0x00, 0xC0}, "ready query"},
        {goodbye_sequence(), {0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x0A, 0xFF, 0xC0}, "goodbye"},
        {cmd_select_interface(2, cmd_sf(9)),
         {0xC0, 0x1F, 0x02, 0xC0, 0xC0, 0x04, 0x09, 0xC0},
         "select interface, frame unchanged"},
        {cmd_data_vport(1, Bytes{0xAA}),
         {0xC0, 0x1F, 0x01, 0xC0, 0xC0, 0x00, 0xAA, 0xC0},
         "data to a vport"},
        {cmd_select_interface(0xC0, Bytes{}),
         {0xC0, 0x1F, 0xDB, 0xDC, 0xC0},
         "an index equal to FEND cannot cut the frame"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

// The configuration burst the single-port set-up writes, from the builders in its order.
TEST(ErmoCommands, ConfigurationBurst) {
    // Five frames with one-byte payloads take 4 bytes each, and the frequency and bandwidth frames
    // with four-byte payloads take 7 each, so 5 x 4 + 2 x 7 = 34, with the radio switched off
    // first and on last.
    const Bytes plain =
        cat({cmd_radio_state(RADIO_OFF), cmd_frequency(868'700'000), cmd_bandwidth(125'000),
             cmd_txpower(14), cmd_sf(8), cmd_cr(5), cmd_radio_state(RADIO_ON)});
    const Bytes want = {0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x01, 0x33, 0xC7, 0x4F, 0x60, 0xC0, 0xC0,
                        0x02, 0x00, 0x01, 0xE8, 0x48, 0xC0, 0xC0, 0x03, 0x0E, 0xC0, 0xC0, 0x04,
                        0x08, 0xC0, 0xC0, 0x05, 0x05, 0xC0, 0xC0, 0x06, 0x01, 0xC0};
    EXPECT_EQ(plain.size(), 34u);
    EXPECT_EQ(plain, want);

    const Bytes locked = cat({cmd_radio_state(RADIO_OFF), cmd_frequency(868'700'000),
                              cmd_bandwidth(125'000), cmd_txpower(14), cmd_sf(8), cmd_cr(5),
                              cmd_st_alock(1000), cmd_lt_alock(100), cmd_radio_state(RADIO_ON)});
    // Each lock frame adds 5 bytes, a command byte and a two-byte value between delimiters, with
    // nothing to escape in 1000 or 100, so 34 + 10 = 44.
    EXPECT_EQ(locked.size(), 44u);
}

// Every builder's output reads back through the decoder the session uses: one frame, the
// command byte, the payload as given.
TEST(ErmoCommands, BuildersRoundTripThroughTheDecoder) {
    framing::KissDecoder d(508);
    // The packet holds FEND, FESC and bare 0xDC and 0xDD bytes, and all of them must come back
    // unchanged.
    const Bytes packet = {0xC0, 0xDB, 0xDC, 0xDD, 0x00, 0xFF};
    const Bytes stream = cat({cmd_data(packet), cmd_frequency(863'000'000), cmd_lt_alock(0xDBC0),
                              cmd_data_vport(3, packet)});
    // Four builders give five frames because cmd_data_vport adds a selection frame before its data
    // frame. The decoder undoes each escape, so the 863 MHz payload ends in a literal 0xC0 again
    // and 0xDBC0 returns as 0xDB 0xC0.
    const auto frames = d.push(stream);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0], (framing::KissFrame{CMD_DATA, packet}));
    EXPECT_EQ(frames[1], (framing::KissFrame{CMD_FREQUENCY, {0x33, 0x70, 0x55, 0xC0}}));
    EXPECT_EQ(frames[2], (framing::KissFrame{CMD_LT_ALOCK, {0xDB, 0xC0}}));
    EXPECT_EQ(frames[3], (framing::KissFrame{CMD_SEL_INT, {3}}));
    EXPECT_EQ(frames[4], (framing::KissFrame{CMD_DATA, packet}));
}

TEST(ErmoCommands, InterfaceTypes) {
    // The payload is read as two-byte pairs and the second byte of each pair is kept. An empty
    // payload or a lone byte gives an empty list, and the trailing 0x02 without a partner is
    // dropped.
    EXPECT_EQ(decode_interface_types(Bytes{}), std::vector<std::uint8_t>{});
    EXPECT_EQ(decode_interface_types(Bytes{0x00}), std::vector<std::uint8_t>{});
    EXPECT_EQ(decode_interface_types(Bytes{0x00, 0x11, 0x01, 0x22, 0x02}),
              (std::vector<std::uint8_t>{0x11, 0x22}));
}

TEST(ErmoCommands, ChannelStats) {
    // Four big-endian 16-bit figures fill the first 8 bytes, so 7 bytes are too few and give
    // nullopt.
    const Bytes figures = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF, 0xFF};
    EXPECT_EQ(parse_channel_stats(Bytes(figures.begin(), figures.begin() + 7)), std::nullopt);

    auto eight = parse_channel_stats(figures);
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->airtime_short, 0x0102);
    EXPECT_EQ(eight->airtime_long, 0x0304);
    EXPECT_EQ(eight->channel_load_short, 0x0506);
    EXPECT_EQ(eight->channel_load_long, 0xFFFF);
    EXPECT_FALSE(eight->rssi || eight->noise_floor || eight->interference);

    Bytes ten = figures;
    ten.insert(ten.end(), {100, 60});
    auto t = parse_channel_stats(ten);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->airtime_short, 0x0102);
    EXPECT_FALSE(t->rssi || t->noise_floor || t->interference) << "10 bytes carry no readings";

    // With an eleventh byte, bytes 8, 9 and 10 become rssi, noise floor and interference, each
    // less 157: 100 gives -57 and 60 gives -97.
    Bytes eleven = ten;
    eleven.push_back(0xFF);
    auto e = parse_channel_stats(eleven);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->rssi, std::optional<std::int16_t>(100 - 157));
    EXPECT_EQ(e->noise_floor, std::optional<std::int16_t>(60 - 157));
    EXPECT_EQ(e->interference, std::nullopt) << "0xFF marks no interference reading";

    eleven[10] = 0;
    eleven.push_back(0x42);  // trailing bytes are ignored
    // An interference byte of 0 is a real reading, -157, unlike 0xFF.
    EXPECT_EQ(parse_channel_stats(eleven)->interference, std::optional<std::int16_t>(-157));
}

TEST(ErmoCommands, PhyAndCsmaReports) {
    // Six big-endian 16-bit fields in 12 bytes: 0x04 0x00 reads as 1024 and 0x00 0xF4 as 244. One
    // byte short gives nullopt.
    const Bytes phy = {0x04, 0x00, 0x00, 0xF4, 0x00, 0x12, 0x00, 0x18, 0x00, 0x31, 0x00, 0x62};
    EXPECT_EQ(parse_phy_report(Bytes(phy.begin(), phy.end() - 1)), std::nullopt);
    EXPECT_EQ(parse_phy_report(phy), (PhyReport{1024, 244, 18, 24, 49, 98}));

    // Two bytes are too short. Four bytes give a report whose three fields are the first three
    // bytes.
    EXPECT_EQ(parse_csma_report(Bytes{1, 2}), std::nullopt);
    EXPECT_EQ(parse_csma_report(Bytes{1, 2, 3, 4}), (CsmaReport{1, 2, 3}));
}

}  // namespace
