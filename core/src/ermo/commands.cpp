/*
 * Builds the host's Ermo command frames and reads the modem's reports. Each single-command builder
 * passes its command and payload to frame(), which KISS-encodes them into a fresh buffer;
 * frame_u8/16/32 first split a value into big-endian payload bytes. The fixed request sequences
 * are written out byte by byte, with frames sharing FENDs, and are not encoded. Readers check the
 * payload length before they index, and turn signal bytes into dBm through kRssiOffset.
 */
#include "core/src/ermo/commands.hpp"

#include <array>

#include "core/src/framing/kiss.hpp"

namespace vorlane_core::ermo {

namespace {

using framing::kiss_encode_into;

// Every builder ends here, so each returned buffer holds exactly one encoded frame.
Bytes frame(std::uint8_t command, ByteView payload) {
    Bytes out;
    kiss_encode_into(command, payload, out);
    return out;
}

Bytes frame_u8(std::uint8_t command, std::uint8_t v) {
    const std::array<std::uint8_t, 1> p = {v};
    return frame(command, p);
}

// 0x1234 becomes the payload 12 34 before escaping.
Bytes frame_u16(std::uint8_t command, std::uint16_t v) {
    const std::array<std::uint8_t, 2> p = {static_cast<std::uint8_t>(v >> 8),
                                           static_cast<std::uint8_t>(v)};
    return frame(command, p);
}

Bytes frame_u32(std::uint8_t command, std::uint32_t v) {
    const std::array<std::uint8_t, 4> p = {
        static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
        static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return frame(command, p);
}

std::uint16_t be16(ByteView p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

// Subtracts the offset in int, so a byte of 100 reads −57 dBm; the full range is −157 (0) to 98
// (255).
std::int16_t reading(std::uint8_t b) {
    return static_cast<std::int16_t>(int{b} - kRssiOffset);
}

// The frame delimiter, used in the hand-written sequences below.
constexpr std::uint8_t F = framing::kKissFend;

}  // namespace

Bytes cmd_data(ByteView packet) {
    return frame(CMD_DATA, packet);
}
Bytes cmd_frequency(std::uint32_t hz) {
    return frame_u32(CMD_FREQUENCY, hz);
}
Bytes cmd_bandwidth(std::uint32_t hz) {
    return frame_u32(CMD_BANDWIDTH, hz);
}
Bytes cmd_txpower(std::uint8_t dbm) {
    return frame_u8(CMD_TXPOWER, dbm);
}
Bytes cmd_sf(std::uint8_t spreading_factor) {
    return frame_u8(CMD_SF, spreading_factor);
}
Bytes cmd_cr(std::uint8_t coding_rate) {
    return frame_u8(CMD_CR, coding_rate);
}
Bytes cmd_radio_state(std::uint8_t state) {
    return frame_u8(CMD_RADIO_STATE, state);
}
Bytes cmd_leave() {
    return frame_u8(CMD_LEAVE, LEAVE_VALUE);
}
Bytes cmd_st_alock(std::uint16_t lock) {
    return frame_u16(CMD_ST_ALOCK, lock);
}
Bytes cmd_lt_alock(std::uint16_t lock) {
    return frame_u16(CMD_LT_ALOCK, lock);
}

// Every payload byte here is below 0xC0 and needs no escaping. Each frame's closing FEND also
// opens the next, so four frames take 13 bytes instead of 16.
Bytes detect_sequence() {
    return {F, CMD_DETECT, DETECT_REQUEST, F, CMD_FW_VERSION, 0x00, F, CMD_PLATFORM, 0x00,
            F, CMD_MCU,    0x00,           F};
}

// Appends 71 00 C0 and reuses the last FEND as the opener, giving 16 bytes.
Bytes detect_sequence_with_interfaces() {
    Bytes out = detect_sequence();
    out.insert(out.end(), {CMD_INTERFACES, 0x00, F});
    return out;
}

Bytes heartbeat_frame() {
    return frame_u8(CMD_DETECT, DETECT_REQUEST);
}

Bytes ready_query_frame() {
    return frame_u8(CMD_READY, 0x00);
}

// Two separate frames, radio off first, 8 bytes in all.
Bytes goodbye_sequence() {
    Bytes out = cmd_radio_state(RADIO_OFF);
    const Bytes leave = cmd_leave();
    out.insert(out.end(), leave.begin(), leave.end());
    return out;
}

Bytes cmd_select_interface(std::uint8_t index, ByteView frame_bytes) {
    // The index goes through the KISS escaping like any payload byte: every index a modem
    // reports is small and travels as it is, and one of 0xC0 or 0xDB can't cut the frame.
    Bytes out = frame_u8(CMD_SEL_INT, index);
    out.insert(out.end(), frame_bytes.begin(), frame_bytes.end());
    return out;
}

// The data frame is encoded first and then carried unchanged after the selector frame.
Bytes cmd_data_vport(std::uint8_t index, ByteView packet) {
    return cmd_select_interface(index, cmd_data(packet));
}

// Pairs start at offset 0 and the type sits at each odd offset, so a trailing odd byte is dropped:
// 00 0A 01 0B 07 gives [0A, 0B].
std::vector<std::uint8_t> decode_interface_types(ByteView payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() / 2);
    for (std::size_t i = 1; i < payload.size(); i += 2)
        out.push_back(payload[i]);
    return out;
}

// A payload of 8 to 10 bytes gives only the four figures; RSSI and noise floor need 11 bytes. A
// 0xFF in byte 10 leaves interference empty.
std::optional<ChannelStats> parse_channel_stats(ByteView payload) {
    if (payload.size() < 8) return std::nullopt;
    ChannelStats s;
    s.airtime_short = be16(payload, 0);
    s.airtime_long = be16(payload, 2);
    s.channel_load_short = be16(payload, 4);
    s.channel_load_long = be16(payload, 6);
    if (payload.size() >= 11) {
        s.rssi = reading(payload[8]);
        s.noise_floor = reading(payload[9]);
        if (payload[10] != 0xFF) s.interference = reading(payload[10]);
    }
    return s;
}

// Six big-endian words in struct order; any bytes after the twelfth are ignored.
std::optional<PhyReport> parse_phy_report(ByteView payload) {
    if (payload.size() < 12) return std::nullopt;
    return PhyReport{be16(payload, 0), be16(payload, 2), be16(payload, 4),
                     be16(payload, 6), be16(payload, 8), be16(payload, 10)};
}

// Band, minimum and maximum in that order; any further bytes are ignored.
std::optional<CsmaReport> parse_csma_report(ByteView payload) {
    if (payload.size() < 3) return std::nullopt;
    return CsmaReport{payload[0], payload[1], payload[2]};
}

}  // namespace vorlane_core::ermo
