/*
 * Turns a byte stream into HDLC-style frames and back. HdlcDecoder keeps a receive buffer and two
 * state flags across push_into calls, so a frame may arrive split over any number of reads; push
 * only wraps push_into with a fresh vector. Collecting and unescaping frame content is handed to
 * the shared FrameBuffer. The encoders write flag, escaped packet, flag through the shared
 * escaping helper, and hdlc_encoded_len predicts that length without building the frame.
 */
#include "core/src/framing/hdlc.hpp"

#include <algorithm>
#include <cstring>

namespace vorlane_core::framing {

HdlcDecoder::HdlcDecoder(std::size_t max_frame_len)
    : buf_(std::min(max_frame_len, kHdlcInitialCapacity)), max_(max_frame_len) {}

void HdlcDecoder::reset() {
    buf_.clear();
    in_frame_ = false;
    escape_ = false;
}

void HdlcDecoder::overflow(std::vector<HdlcEvent>& out) {
    // Shrinking here releases the memory an over-long frame grew, and with in_frame_ false the
    // rest of that frame is skipped as noise until the next flag.
    buf_.reset_to(kHdlcInitialCapacity);
    in_frame_ = false;
    escape_ = false;
    out.push_back({HdlcEvent::Kind::FrameTooLong, {}});
}

std::vector<HdlcEvent> HdlcDecoder::push(ByteView data) {
    std::vector<HdlcEvent> out;
    push_into(data, out);
    return out;
}

void HdlcDecoder::push_into(ByteView data, std::vector<HdlcEvent>& out) {
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        if (!in_frame_) {
            // Everything up to the next flag is noise (or the tail of a discarded frame).
            const void* flag = std::memchr(p + i, kHdlcFlag, n - i);
            if (flag == nullptr) break;
            // Resumes just past the flag, which opens the frame; every byte before it is dropped.
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(flag) - p) + 1;
            in_frame_ = true;
            escape_ = false;
            buf_.clear();
            continue;
        }
        std::uint8_t b = p[i];
        if (b == kHdlcFlag) {
            ++i;
            if (!buf_.empty()) {
                out.push_back({HdlcEvent::Kind::Frame, buf_.copy()});
                buf_.clear();
                // The closing flag does not also open the next frame, so the following frame needs
                // its own opening flag, as hdlc_encode_append writes; bytes between the two are
                // skipped.
                in_frame_ = false;
            }
            // On an empty buffer the flag just opens the frame afresh.
            escape_ = false;
            continue;
        }
        // Hands the content from i on to the buffer, unescaping with XOR 0x20 after an escape
        // byte; escape_ goes along so an escape that ends one read applies to the next read's
        // first byte. False means the frame passed max_.
        const bool fits = buf_.take_content(
            max_, data, i, kHdlcFlag, kHdlcEscape, escape_,
            [](std::uint8_t x) { return static_cast<std::uint8_t>(x ^ kHdlcEscapeMask); });
        if (!fits) overflow(out);
    }
}

void hdlc_encode_into(ByteView packet, Bytes& out) {
    out.clear();
    // The worst case is every byte escaped plus two flags: a 10-byte packet reserves 22.
    out.reserve(2 * packet.size() + 2);
    hdlc_encode_append(packet, out);
}

void hdlc_encode_append(ByteView packet, Bytes& out) {
    out.push_back(kHdlcFlag);
    detail::append_escaped(packet, out, kHdlcFlag, kHdlcEscape, kHdlcEscape, [](std::uint8_t b) {
        return static_cast<std::uint8_t>(b ^ kHdlcEscapeMask);
    });
    out.push_back(kHdlcFlag);
}

namespace {

// Counts by jumping from match to match with memchr instead of testing each byte.
std::size_t count_byte(ByteView data, std::uint8_t value) {
    std::size_t n = 0;
    const std::uint8_t* at = data.data();
    const std::uint8_t* const end = at + data.size();
    while (at < end) {
        const void* found = std::memchr(at, value, static_cast<std::size_t>(end - at));
        if (found == nullptr) break;
        ++n;
        at = static_cast<const std::uint8_t*>(found) + 1;
    }
    return n;
}

}  // namespace

std::size_t hdlc_encoded_len(ByteView packet) {
    // Escapes are rare in real frames: memchr skips the runs between them.
    return packet.size() + count_byte(packet, kHdlcFlag) + count_byte(packet, kHdlcEscape) + 2;
}

}  // namespace vorlane_core::framing
