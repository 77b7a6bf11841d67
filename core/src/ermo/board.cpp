/*
 * Builds and reads the board's control messages: framed commands (magic, command byte, 16-bit
 * length, payload) and the headerless legacy config block, ACK and reset request. Every multi-byte
 * number crosses the link big-endian, written by put16/put32 and read by be16/be32. Each decoder
 * checks the size before it indexes, so the readers can assume their bytes exist. A decoded
 * frame's payload is a view into the caller's buffer, which must outlive it. No state is kept
 * between calls.
 */
#include "core/src/ermo/board.hpp"

#include <cassert>

#include <fmt/format.h>

namespace vorlane_core::board {

namespace {

// Reads the two bytes at `at` as one value, high byte first; the caller has already checked that
// both are there.
std::uint16_t be16(ByteView p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

std::uint32_t be32(ByteView p, std::size_t at) {
    return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 |
           std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}

// High byte first, so put32 of 0x12345678 appends 12 34 56 78 through two put16 calls.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

}  // namespace

// Bit 0 is LoRa and bit 1 is BLE: 2 gives BLE only, 3 gives both, and 4 or more gives none.
std::optional<MediaProfile> MediaProfile::from_mask(std::uint8_t mask) {
    if (mask > 3) return std::nullopt;
    return MediaProfile{(mask & 1) != 0, (mask & 2) != 0};
}

bool same_profile(const RadioConfig& a, const RadioConfig& b) {
    return a.frequency == b.frequency && a.bandwidth == b.bandwidth &&
           a.spreading_factor == b.spreading_factor && a.coding_rate == b.coding_rate &&
           a.preamble_symbols == b.preamble_symbols;
}

std::string to_string(const BoardFrameError& e) {
    if (e.kind == BoardFrameError::Kind::NotBoardFrame) return "not a board frame";
    return fmt::format("board frame 0x{:02x} with a bad length", e.command);
}

std::string_view debug_string(const BoardFrameError& e) {
    return e.kind == BoardFrameError::Kind::NotBoardFrame ? "NotBoardFrame" : "BadLength";
}

// Writes the magic, the command and the payload length, then the payload; a one-byte payload makes
// 6 bytes, A4 A5 command 00 01 byte.
Bytes encode_frame(std::uint8_t command, ByteView payload) {
    assert(payload.size() <= 0xFFFF);
    Bytes out;
    out.reserve(kHeaderLen + payload.size());
    out.push_back(kMagic0);
    out.push_back(kMagic1);
    out.push_back(command);
    put16(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes radio_query_frame() {
    return encode_frame(kRadioQuery, {});
}

Bytes query_frame() {
    return encode_frame(kQuery, {});
}

Bytes announce_frame() {
    return encode_frame(kAnnounce, {});
}

// The payload is the single mask byte, so LoRa and BLE together give A4 A5 09 00 01 03.
Bytes media_profile_frame(MediaProfile profile) {
    const std::uint8_t mask = profile.mask();
    return encode_frame(kSetMedia, ByteView(&mask, 1));
}

bool is_frame(ByteView bytes) {
    return bytes.size() >= 2 && bytes[0] == kMagic0 && bytes[1] == kMagic1;
}

// Checks run in order: the magic, then a frame that is only the magic (BadLength with command 0),
// then the length field against the bytes after the header.
std::expected<BoardFrame, BoardFrameError> decode_frame(ByteView bytes) {
    using Kind = BoardFrameError::Kind;
    if (!is_frame(bytes)) return std::unexpected(BoardFrameError{Kind::NotBoardFrame, 0});
    if (bytes.size() == 2) return std::unexpected(BoardFrameError{Kind::BadLength, 0});
    const std::uint8_t command = bytes[2];
    // The size test runs first, so be16 never reads past a 3- or 4-byte input. A7 A5 84 00 03 x y
    // is 7 bytes against 5 + 3 = 8, so it gives BadLength with command 0x84.
    if (bytes.size() < kHeaderLen || bytes.size() != kHeaderLen + be16(bytes, 3))
        return std::unexpected(BoardFrameError{Kind::BadLength, command});
    return BoardFrame{command, bytes.subspan(kHeaderLen)};
}

// Two magic bytes and then the body at the offsets decode_radio_config reads, shifted by 2; word 3
// is left out, so the block is 21 bytes.
Bytes encode_radio_config(const RadioConfig& c) {
    Bytes out;
    out.reserve(kRadioConfigBlockLen);
    out.push_back(kLegacyMagic);
    out.push_back(kLegacyMagic);
    put32(out, c.frequency);
    put32(out, c.bandwidth);
    out.push_back(c.spreading_factor);
    out.push_back(c.coding_rate);
    out.push_back(c.tx_power);
    put16(out, c.preamble_symbols);
    out.push_back(c.csma_enabled ? 1 : 0);
    out.push_back(c.flag2 ? 1 : 0);
    put16(out, c.word1);
    put16(out, c.airtime_limit);
    return out;
}

// The length decides which optional fields are read. 13 bytes stop at the preamble; 14 add CSMA,
// 15 flag2, 17 word1, 19 the airtime limit and has_tail, and 21 word3. A body of 16, 18 or 20
// bytes leaves its last byte unread, and any field that is not read keeps its default.
std::optional<RadioConfig> decode_radio_config(ByteView body) {
    const std::size_t n = body.size();
    if (n < kRadioConfigBodyMin || n > kRadioConfigBodyMax) return std::nullopt;
    RadioConfig c;
    c.frequency = be32(body, 0);
    c.bandwidth = be32(body, 4);
    c.spreading_factor = body[8];
    c.coding_rate = body[9];
    c.tx_power = body[10];
    c.preamble_symbols = be16(body, 11);
    if (n >= 14) c.csma_enabled = body[13] != 0;
    if (n >= 15) c.flag2 = body[14] != 0;
    if (n >= 17) c.word1 = be16(body, 15);
    if (n >= 19) {
        c.airtime_limit = be16(body, 17);
        c.has_tail = true;
    }
    if (n == 21) c.word3 = be16(body, 19);
    // These range checks run after parsing, so a body of an accepted length still gives none for
    // an out-of-range SF or CR.
    if (c.spreading_factor < 5 || c.spreading_factor > 12) return std::nullopt;
    if (c.coding_rate < 5 || c.coding_rate > 8) return std::nullopt;
    return c;
}

bool is_config_ack(ByteView bytes) {
    return bytes.size() == 3 && bytes[0] == kLegacyMagic && bytes[1] == kLegacyMagic &&
           bytes[2] == 0x01;
}

Bytes reset_request_frame() {
    return {kLegacyMagic, kLegacyMagic, 0x55, 0xF8};
}

// The first byte is the refused command and the second is the reason.
std::optional<Refusal> decode_refusal(ByteView payload) {
    if (payload.size() != 2) return std::nullopt;
    return Refusal{payload[0], payload[1]};
}

// Both masks must be valid: 03 01 means running LoRa and BLE and storing LoRa only; a 04 in either
// byte gives none.
std::optional<MediaReport> decode_media_report(ByteView payload) {
    if (payload.size() != 2) return std::nullopt;
    auto running = MediaProfile::from_mask(payload[0]);
    auto stored = MediaProfile::from_mask(payload[1]);
    if (!running || !stored) return std::nullopt;
    return MediaReport{*running, *stored};
}

// Byte 0 is the state and bytes 1 to 4 are the airtime; any bytes after that are ignored.
std::optional<DutyHoldNotice> decode_duty_hold(ByteView payload) {
    if (payload.size() < 5) return std::nullopt;
    return DutyHoldNotice{payload[0], be32(payload, 1)};
}

}  // namespace vorlane_core::board
