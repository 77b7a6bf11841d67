// The Ermo command protocol, host side: every KISS command frame the host writes to an Ermo
// modem, the fixed request sequences, and readers of the modem's reports. Frames are FEND,
// the command byte (never escaped), the KISS-escaped payload, FEND; numbers are big-endian.
// Builders return a fresh buffer ready for the port; readers take the de-framed payload after
// the command byte and never fail on short or odd input.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/bytes.hpp"

namespace vorlane_core::ermo {

// Host to modem.
inline constexpr std::uint8_t CMD_DATA = 0x00;
inline constexpr std::uint8_t CMD_FREQUENCY = 0x01;
inline constexpr std::uint8_t CMD_BANDWIDTH = 0x02;
inline constexpr std::uint8_t CMD_TXPOWER = 0x03;
inline constexpr std::uint8_t CMD_SF = 0x04;
inline constexpr std::uint8_t CMD_CR = 0x05;
inline constexpr std::uint8_t CMD_RADIO_STATE = 0x06;
inline constexpr std::uint8_t CMD_DETECT = 0x08;
inline constexpr std::uint8_t CMD_LEAVE = 0x0A;
inline constexpr std::uint8_t CMD_ST_ALOCK = 0x0B;
inline constexpr std::uint8_t CMD_LT_ALOCK = 0x0C;
inline constexpr std::uint8_t CMD_READY = 0x0F;
inline constexpr std::uint8_t CMD_SEL_INT = 0x1F;
inline constexpr std::uint8_t CMD_PLATFORM = 0x48;
inline constexpr std::uint8_t CMD_MCU = 0x49;
inline constexpr std::uint8_t CMD_FW_VERSION = 0x50;
inline constexpr std::uint8_t CMD_INTERFACES = 0x71;

// Modem to host, besides the answers to the queries above (which reuse their command byte).
inline constexpr std::uint8_t REPORT_RSSI = 0x23;
inline constexpr std::uint8_t REPORT_SNR = 0x24;
inline constexpr std::uint8_t REPORT_CHANNEL_STATS = 0x25;
inline constexpr std::uint8_t REPORT_PHY = 0x26;
inline constexpr std::uint8_t REPORT_BATTERY = 0x27;
inline constexpr std::uint8_t REPORT_CSMA = 0x28;
inline constexpr std::uint8_t REPORT_TEMPERATURE = 0x29;
inline constexpr std::uint8_t REPORT_RESET = 0x55;
inline constexpr std::uint8_t CMD_ERROR = 0x90;

// Payload bytes of the requests and answers that carry a fixed value.
inline constexpr std::uint8_t DETECT_REQUEST = 0x73;
inline constexpr std::uint8_t DETECT_ANSWER = 0x46;
inline constexpr std::uint8_t LEAVE_VALUE = 0xFF;
inline constexpr std::uint8_t RADIO_OFF = 0x00;
inline constexpr std::uint8_t RADIO_ON = 0x01;
inline constexpr std::uint8_t READY_QUEUE_FREE = 0x01;
inline constexpr std::uint8_t RESET_REPORTED = 0xF8;

// Readings arrive as byte − 157 dBm.
inline constexpr int kRssiOffset = 157;

Bytes cmd_data(ByteView packet);
Bytes cmd_frequency(std::uint32_t hz);
Bytes cmd_bandwidth(std::uint32_t hz);
Bytes cmd_txpower(std::uint8_t dbm);
Bytes cmd_sf(std::uint8_t spreading_factor);
Bytes cmd_cr(std::uint8_t coding_rate);
Bytes cmd_radio_state(std::uint8_t state);
Bytes cmd_leave();
Bytes cmd_st_alock(std::uint16_t lock);
Bytes cmd_lt_alock(std::uint16_t lock);

// Detect, firmware, platform and MCU queries in one write (13 bytes, shared FENDs).
Bytes detect_sequence();
// The same plus the interface list query (16 bytes).
Bytes detect_sequence_with_interfaces();
// A bare detect request, C0 08 73 C0.
Bytes heartbeat_frame();
// C0 0F 00 C0.
Bytes ready_query_frame();
// Radio off, then leave: C0 06 00 C0 C0 0A FF C0.
Bytes goodbye_sequence();

// Routes `frame` (an already encoded command frame, copied unchanged) to vport `index` of a
// multi-port modem: C0 1F index C0 followed by the frame.
Bytes cmd_select_interface(std::uint8_t index, ByteView frame);
Bytes cmd_data_vport(std::uint8_t index, ByteView packet);

// The radio type of each vport in a 0x71 reply: the second byte of every whole pair.
std::vector<std::uint8_t> decode_interface_types(ByteView payload);

// A 0x25 channel statistics report. The four figures are hundredths of a percent.
struct ChannelStats {
    // Current RSSI and noise floor come together, from reports of 11 bytes or more.
    std::optional<std::int16_t> rssi;
    std::optional<std::int16_t> noise_floor;
    std::optional<std::int16_t> interference;
    std::uint16_t airtime_short = 0;
    std::uint16_t airtime_long = 0;
    std::uint16_t channel_load_short = 0;
    std::uint16_t channel_load_long = 0;

    friend bool operator==(const ChannelStats&, const ChannelStats&) = default;
};

// None for a payload shorter than 8 bytes.
std::optional<ChannelStats> parse_channel_stats(ByteView payload);

// A 0x26 physical-layer report: what the modem itself computed for its channel access.
struct PhyReport {
    std::uint16_t symbol_time_us = 0;
    std::uint16_t symbol_rate = 0;
    std::uint16_t preamble_symbols = 0;
    std::uint16_t preamble_time_ms = 0;
    // 0 means the modem did not say; the host keeps its own figure then.
    std::uint16_t csma_slot_ms = 0;
    std::uint16_t csma_difs_ms = 0;

    friend bool operator==(const PhyReport&, const PhyReport&) = default;
};

// None for a payload shorter than 12 bytes.
std::optional<PhyReport> parse_phy_report(ByteView payload);

// A 0x28 CSMA report: the modem's contention window.
struct CsmaReport {
    std::uint8_t cw_band = 0;
    std::uint8_t cw_min = 0;
    std::uint8_t cw_max = 0;

    friend bool operator==(const CsmaReport&, const CsmaReport&) = default;
};

// None for a payload shorter than 3 bytes.
std::optional<CsmaReport> parse_csma_report(ByteView payload);

}  // namespace vorlane_core::ermo
