// HDLC-like flag framing for byte-stream interfaces: frames are delimited by 0x7E, and 0x7E
// and 0x7D inside a frame travel as 0x7D followed by the byte XOR 0x20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/framing/detail/scan.hpp"

namespace vorlane_core::framing {

inline constexpr std::uint8_t kHdlcFlag = 0x7E;
inline constexpr std::uint8_t kHdlcEscape = 0x7D;
inline constexpr std::uint8_t kHdlcEscapeMask = 0x20;
// The receive buffer never starts larger than this, and shrinks back to it after an
// over-long frame, so one oversized burst doesn't keep a large buffer alive.
inline constexpr std::size_t kHdlcInitialCapacity = 600;

// One output item of the decoder: a complete frame, or notice that a frame exceeded the
// maximum and was discarded (`frame` is then empty).
struct HdlcEvent {
    enum class Kind : std::uint8_t { Frame, FrameTooLong };
    Kind kind = Kind::Frame;
    Bytes frame;

    friend bool operator==(const HdlcEvent&, const HdlcEvent&) = default;
};

// Incremental decoder for one connection: feed it whatever the stream delivers, in any
// split, and it returns the frames those bytes complete. Bytes outside a frame are ignored;
// an over-long frame is dropped whole and decoding resumes at the next flag.
class HdlcDecoder {
public:
    explicit HdlcDecoder(std::size_t max_frame_len);

    std::vector<HdlcEvent> push(ByteView data);
    // As push, appending to `out`: a caller that reuses one vector from read to read saves
    // its allocation on every read.
    void push_into(ByteView data, std::vector<HdlcEvent>& out);

    std::size_t max_frame_len() const { return max_; }
    // Capacity of the receive buffer, so callers can see the bound on idle memory: never
    // above the maximum frame length, and back at kHdlcInitialCapacity (or below) after an
    // over-long frame until a later frame needs more.
    std::size_t buffer_capacity() const { return buf_.capacity(); }
    // A flag has opened a frame that has not closed yet.
    bool in_frame() const { return in_frame_; }
    // Forgets a partial frame: the decoder waits for the next flag again.
    void reset();

private:
    void overflow(std::vector<HdlcEvent>& out);

    detail::FrameBuffer buf_;
    std::size_t max_;
    bool in_frame_ = false;
    bool escape_ = false;
};

// Clears `out` and writes the frame of `packet` into it. `out` is meant to be reused from
// packet to packet: it is reserved for the worst case (every byte escaped) up front.
void hdlc_encode_into(ByteView packet, Bytes& out);

// Appends the frame of `packet` to `out`, after what `out` holds: frames written back to back
// into one buffer, which a caller reserves for them once.
void hdlc_encode_append(ByteView packet, Bytes& out);

// The length of the frame hdlc_encode_into makes of `packet`, flags included.
std::size_t hdlc_encoded_len(ByteView packet);

}  // namespace vorlane_core::framing
