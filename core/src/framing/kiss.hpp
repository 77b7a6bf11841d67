// KISS framing for TNC serial links: FEND, one command byte, the escaped data, FEND. In the
// data 0xC0 travels as FESC TFEND and 0xDB as FESC TFESC; the command byte is sent as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/framing/detail/scan.hpp"

namespace vorlane_core::framing {

inline constexpr std::uint8_t kKissFend = 0xC0;
inline constexpr std::uint8_t kKissFesc = 0xDB;
inline constexpr std::uint8_t kKissTfend = 0xDC;
inline constexpr std::uint8_t kKissTfesc = 0xDD;

// One decoded frame: the command byte (port and command nibbles) and the unescaped data.
struct KissFrame {
    std::uint8_t command = 0;
    Bytes data;

    friend bool operator==(const KissFrame&, const KissFrame&) = default;
};

// Incremental decoder for one TNC connection. A FEND both closes a frame and opens the next,
// so runs of FENDs are harmless. A frame whose data exceeds the maximum is discarded whole
// and counted, never delivered cut short: a truncated packet would reach the node as corrupt.
class KissDecoder {
public:
    explicit KissDecoder(std::size_t max_frame_len);

    std::vector<KissFrame> push(ByteView data);

    std::size_t max_frame_len() const { return max_; }
    // Frames discarded for exceeding the maximum since creation (saturating).
    std::uint64_t frames_too_long() const { return too_long_; }
    // Part of a frame is held: its command byte, perhaps data, but no closing FEND yet. Lets a
    // caller time out a frame that never ends. A FEND alone is not a partial frame: it also
    // closes every frame, so the decoder sits after one whenever the line is idle.
    bool in_frame() const { return in_frame_ && command_seen_; }
    // Forgets a partial frame: the decoder waits for the next FEND again. The count stays.
    void reset();

private:
    void overflow();

    detail::FrameBuffer buf_;
    std::size_t max_;
    std::uint64_t too_long_ = 0;
    bool in_frame_ = false;
    bool command_seen_ = false;
    std::uint8_t command_ = 0;
    bool escape_ = false;
};

// Clears `out` and writes the frame (FEND, command, escaped data, FEND) into it; `out` is
// reserved for the worst case so a reused buffer stops growing after the first large packet.
void kiss_encode_into(std::uint8_t command, ByteView data, Bytes& out);

}  // namespace vorlane_core::framing
