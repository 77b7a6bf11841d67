/*
 * Decodes and encodes KISS frames for a TNC byte stream. KissDecoder holds a partial frame across
 * push calls: whether a FEND has opened it, whether its command byte has arrived, a pending
 * escape, and the data so far, unescaped through the shared FrameBuffer. Over-long frames are
 * dropped and only counted in too_long_, which reset leaves alone.
 */
#include "core/src/framing/kiss.hpp"

#include <cstring>
#include <limits>

namespace vorlane_core::framing {

KissDecoder::KissDecoder(std::size_t max_frame_len) : buf_(max_frame_len), max_(max_frame_len) {}

void KissDecoder::reset() {
    buf_.clear();
    in_frame_ = false;
    command_seen_ = false;
    command_ = 0;
    escape_ = false;
}

void KissDecoder::overflow() {
    // Leaving the frame makes every byte up to the next FEND noise.
    buf_.clear();
    in_frame_ = false;
    command_seen_ = false;
    escape_ = false;
    if (too_long_ != std::numeric_limits<std::uint64_t>::max()) ++too_long_;
}

std::vector<KissFrame> KissDecoder::push(ByteView data) {
    std::vector<KissFrame> out;
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t b = p[i];
        if (b == kKissFend) {
            ++i;
            // A frame needs at least its command byte: two FENDs in a row yield nothing, while
            // FEND, command, FEND yields a frame with empty data.
            if (in_frame_ && command_seen_) out.push_back({command_, buf_.copy()});
            in_frame_ = true;
            command_seen_ = false;
            escape_ = false;
            buf_.clear();
            continue;
        }
        if (!in_frame_) {
            const void* fend = std::memchr(p + i, kKissFend, n - i);
            if (fend == nullptr) break;
            // Stops on the FEND itself, not past it, so the next pass takes the FEND branch and
            // opens the frame there.
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(fend) - p);
            continue;
        }
        if (!command_seen_) {
            ++i;
            // The first byte after the opening FEND is the command and is taken raw, never
            // unescaped.
            command_ = b;
            command_seen_ = true;
            continue;
        }
        const bool fits =
            buf_.take_content(max_, data, i, kKissFend, kKissFesc, escape_, [](std::uint8_t x) {
                return x == kKissTfend ? kKissFend : x == kKissTfesc ? kKissFesc : x;
            });
        if (!fits) overflow();
    }
    return out;
}

void kiss_encode_into(std::uint8_t command, ByteView data, Bytes& out) {
    out.clear();
    // FEND, command, every data byte possibly doubled, FEND: 2n + 3 bytes at most.
    out.reserve(2 * data.size() + 3);
    out.push_back(kKissFend);
    out.push_back(command);
    detail::append_escaped(data, out, kKissFend, kKissFesc, kKissFesc, [](std::uint8_t b) {
        return static_cast<std::uint8_t>(b == kKissFend ? kKissTfend : kKissTfesc);
    });
    out.push_back(kKissFend);
}

}  // namespace vorlane_core::framing
