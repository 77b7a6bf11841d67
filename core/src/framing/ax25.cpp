#include "core/src/framing/ax25.hpp"

namespace vorlane_core::framing {

namespace {

constexpr std::size_t kCallsignField = 6;

// A space shifted like every other address character. An unshifted 0x20 would decode as 0x10,
// a control character, and stations would see a garbled callsign.
constexpr std::uint8_t kShiftedSpace = ' ' << 1;

// One address field: the callsign shifted left by one bit and padded to six places with shifted
// spaces, then the SSID byte with its reserved bits set and the end-of-address bit.
void write_address(std::uint8_t* out, ByteView callsign, unsigned ssid, bool last) {
    for (std::size_t i = 0; i < kCallsignField; ++i)
        out[i] = i < callsign.size() ? static_cast<std::uint8_t>(callsign[i] << 1) : kShiftedSpace;
    out[kCallsignField] = static_cast<std::uint8_t>(0x60 | (ssid << 1) | (last ? 0x01 : 0x00));
}

}  // namespace

Bytes Ax25Framer::encapsulate(ByteView payload) const {
    Bytes out;
    out.reserve(kAx25HeaderSize + payload.size());
    out.insert(out.end(), header_.begin(), header_.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::expected<Ax25Framer, Ax25Error> ax25_header(ByteView callsign, unsigned ssid) {
    if (callsign.size() < 3 || callsign.size() > kCallsignField)
        return std::unexpected(Ax25Error::CallsignLength);
    if (ssid >= 16) return std::unexpected(Ax25Error::SsidRange);
    std::array<std::uint8_t, kAx25HeaderSize> h{};
    write_address(h.data(), as_bytes(kAx25DestCallsign), 0, false);
    write_address(h.data() + 7, callsign, ssid, true);
    h[14] = kAx25ControlUi;
    h[15] = kAx25PidNoLayer3;
    return Ax25Framer(h);
}

std::optional<ByteView> ax25_strip_header(ByteView frame) {
    if (frame.size() <= kAx25HeaderSize) return std::nullopt;
    return frame.subspan(kAx25HeaderSize);
}

}  // namespace vorlane_core::framing
