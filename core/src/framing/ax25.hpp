// The AX.25 UI-frame header that amateur-radio TNCs expect in front of each packet carried in
// KISS: destination "APZGNS", the station's callsign and SSID as source, control UI and
// protocol "no layer 3".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/display.hpp"

namespace vorlane_core::framing {

inline constexpr std::size_t kAx25HeaderSize = 16;
inline constexpr std::string_view kAx25DestCallsign = "APZGNS";
inline constexpr std::uint8_t kAx25ControlUi = 0x03;
inline constexpr std::uint8_t kAx25PidNoLayer3 = 0xF0;

enum class Ax25Error {
    CallsignLength,
    SsidRange,
};

constexpr std::string_view to_string(Ax25Error e) {
    switch (e) {
        case Ax25Error::CallsignLength:
            return "callsign must be 3 to 6 bytes long";
        case Ax25Error::SsidRange:
            return "SSID must be below 16";
    }
    return "";
}

constexpr std::string_view debug_string(Ax25Error e) {
    switch (e) {
        case Ax25Error::CallsignLength:
            return "CallsignLength";
        case Ax25Error::SsidRange:
            return "SsidRange";
    }
    return "";
}

// Holds the prebuilt header of one station, so framing a packet is a single copy.
class Ax25Framer {
public:
    explicit Ax25Framer(const std::array<std::uint8_t, kAx25HeaderSize>& header)
        : header_(header) {}

    const std::array<std::uint8_t, kAx25HeaderSize>& header() const { return header_; }
    // A new buffer: the header, then `payload`.
    Bytes encapsulate(ByteView payload) const;

private:
    std::array<std::uint8_t, kAx25HeaderSize> header_;
};

// The framer for source `callsign` (3 to 6 bytes) and `ssid` (below 16).
std::expected<Ax25Framer, Ax25Error> ax25_header(ByteView callsign, unsigned ssid);

// The bytes after the header; absent when the frame is no longer than the header itself.
std::optional<ByteView> ax25_strip_header(ByteView frame);

}  // namespace vorlane_core::framing

VORLANE_DISPLAY_FORMATTER(vorlane_core::framing::Ax25Error);
