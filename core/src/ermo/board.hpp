// The Varkbox board protocol: the control messages that share the board's serial link with
// Galden packets, each the payload of one HDLC frame. A board frame is 0xA4 0xA5, a command
// byte, a big-endian 16-bit payload length and exactly that many payload bytes; legacy frames
// begin 0xA4 0xA4 and carry no header. Encoders and decoders only: no state, no I/O, and
// decoders that never fail on short or odd input.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/display.hpp"

namespace vorlane_core::board {

inline constexpr std::uint8_t kMagic0 = 0xA4;
inline constexpr std::uint8_t kMagic1 = 0xA5;
inline constexpr std::uint8_t kLegacyMagic = 0xA4;
inline constexpr std::size_t kHeaderLen = 5;

// Host to board.
inline constexpr std::uint8_t kRadioQuery = 0x07;
inline constexpr std::uint8_t kSetMedia = 0x09;
inline constexpr std::uint8_t kQuery = 0x0A;
inline constexpr std::uint8_t kAnnounce = 0x0F;
// Board to host.
inline constexpr std::uint8_t kRefusal = 0x82;
inline constexpr std::uint8_t kRadioReport = 0x84;
inline constexpr std::uint8_t kMediaReport = 0x85;
inline constexpr std::uint8_t kDutyHold = 0x8A;

// The refusal reason a board gives a media profile it applied but did not store.
inline constexpr std::uint8_t kReasonNotPersisted = 0x06;

// Duty-hold notice states; any other value is unknown.
inline constexpr std::uint8_t kDutyLifted = 0;
inline constexpr std::uint8_t kDutyHeld = 1;

// Which carriers a board runs: bit 0 LoRa, bit 1 BLE.
struct MediaProfile {
    bool lora = false;
    bool ble = false;

    std::uint8_t mask() const { return static_cast<std::uint8_t>((lora ? 1 : 0) | (ble ? 2 : 0)); }
    // None for a mask with any bit above bit 1.
    static std::optional<MediaProfile> from_mask(std::uint8_t mask);

    friend bool operator==(const MediaProfile&, const MediaProfile&) = default;
};

// The radio profile behind a radio config body. Two profiles are the same one when
// `same_profile` says so; the other fields ride along.
struct RadioConfig {
    std::uint32_t frequency = 0;
    std::uint32_t bandwidth = 0;
    std::uint8_t spreading_factor = 0;
    std::uint8_t coding_rate = 0;
    std::uint8_t tx_power = 0;
    std::uint16_t preamble_symbols = 0;
    bool csma_enabled = false;
    bool flag2 = false;
    std::uint16_t word1 = 0;
    // Hundredths of a percent of the time.
    std::uint16_t airtime_limit = 0;
    std::uint16_t word3 = 0;
    // The body carried the airtime limit and word 3 (19 bytes or more).
    bool has_tail = false;

    friend bool operator==(const RadioConfig&, const RadioConfig&) = default;
};

// Equal frequency, bandwidth, spreading factor, coding rate and preamble.
bool same_profile(const RadioConfig& a, const RadioConfig& b);

struct BoardFrameError {
    enum class Kind : std::uint8_t {
        NotBoardFrame,  // under 2 bytes, or not 0xA4 0xA5
        BadLength,      // under 5 bytes, or the length field disagrees with the size
    };
    Kind kind = Kind::NotBoardFrame;
    // BadLength: the command byte, 0 when the frame is only the magic.
    std::uint8_t command = 0;

    friend bool operator==(const BoardFrameError&, const BoardFrameError&) = default;
};

std::string to_string(const BoardFrameError& e);
std::string_view debug_string(const BoardFrameError& e);

// A decoded board frame; the payload is a view into the decoded buffer.
struct BoardFrame {
    std::uint8_t command = 0;
    ByteView payload;
};

// The frame of `command` and `payload`; the payload must fit the 16-bit length (the host's own
// frames carry 0 or 1 byte).
Bytes encode_frame(std::uint8_t command, ByteView payload);
Bytes radio_query_frame();
Bytes query_frame();
Bytes announce_frame();
Bytes media_profile_frame(MediaProfile profile);

bool is_frame(ByteView bytes);
std::expected<BoardFrame, BoardFrameError> decode_frame(ByteView bytes);

inline constexpr std::size_t kRadioConfigBlockLen = 21;
inline constexpr std::size_t kRadioConfigBodyMin = 13;
inline constexpr std::size_t kRadioConfigBodyMax = 21;

// The legacy radio config block: 0xA4 0xA4 and the first 19 body bytes (word 3 and
// `has_tail` are not written).
Bytes encode_radio_config(const RadioConfig& config);
// A radio report's payload of 13 to 21 bytes; none for another length, or for a spreading
// factor outside 5-12 or a coding rate outside 5-8.
std::optional<RadioConfig> decode_radio_config(ByteView body);

// The legacy config ACK: exactly 0xA4 0xA4 0x01.
bool is_config_ack(ByteView bytes);
// The legacy reset request, 0xA4 0xA4 0x55 0xF8.
Bytes reset_request_frame();

// A 0x82 refusal: exactly 2 bytes.
struct Refusal {
    std::uint8_t command = 0;
    std::uint8_t reason = 0;

    friend bool operator==(const Refusal&, const Refusal&) = default;
};
std::optional<Refusal> decode_refusal(ByteView payload);

// A 0x85 media report: exactly 2 masks of 0 to 3, the running carriers then the stored ones.
struct MediaReport {
    MediaProfile running;
    MediaProfile stored;

    friend bool operator==(const MediaReport&, const MediaReport&) = default;
};
std::optional<MediaReport> decode_media_report(ByteView payload);

// A 0x8A duty-hold notice: a state byte and the board's long-term airtime in ms; 5 bytes or
// more, the rest ignored. The state is passed on raw: the caller reports unknown ones.
struct DutyHoldNotice {
    std::uint8_t state = 0;
    std::uint32_t lt_ms = 0;

    friend bool operator==(const DutyHoldNotice&, const DutyHoldNotice&) = default;
};
std::optional<DutyHoldNotice> decode_duty_hold(ByteView payload);

}  // namespace vorlane_core::board

VORLANE_DISPLAY_FORMATTER(vorlane_core::board::BoardFrameError);
