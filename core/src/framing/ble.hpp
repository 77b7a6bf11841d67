// Fragments for Bluetooth LE links, where one ATT write carries at most ATT MTU - 3 bytes:
// each fragment is a 5-byte header (type, sequence number and fragment total, both 16-bit
// big-endian) and a slice of the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/display.hpp"

namespace vorlane_core::framing {

inline constexpr std::size_t kBleHeaderSize = 5;
inline constexpr std::size_t kBleAttOverhead = 3;
// The smallest ATT MTU that leaves room for one payload byte per fragment.
inline constexpr std::size_t kBleMinMtu = kBleHeaderSize + kBleAttOverhead + 1;
inline constexpr std::size_t kBleMaxFragments = 0xFFFF;
// The ATT MTU range of Bluetooth LE: every link starts at the smallest and may negotiate up to
// the largest.
inline constexpr std::size_t kBleAttMtuMin = 23;
inline constexpr std::size_t kBleAttMtuMax = 517;
// The longest value an attribute carries, whatever the MTU: a stack cuts a notification of a
// longer value to this and refuses a longer write.
inline constexpr std::size_t kBleAttMaxValue = 512;

enum class BleFragmentType : std::uint8_t {
    Whole = 0,
    First = 1,
    Middle = 2,
    Last = 3,
};

enum class BleFragmentError {
    MtuTooSmall,
    TooManyFragments,
};

constexpr std::string_view to_string(BleFragmentError e) {
    switch (e) {
        case BleFragmentError::MtuTooSmall:
            return "ATT MTU too small to carry a fragment";
        case BleFragmentError::TooManyFragments:
            return "packet needs more than 65535 fragments";
    }
    return "";
}

constexpr std::string_view debug_string(BleFragmentError e) {
    switch (e) {
        case BleFragmentError::MtuTooSmall:
            return "MtuTooSmall";
        case BleFragmentError::TooManyFragments:
            return "TooManyFragments";
    }
    return "";
}

// Payload bytes one fragment carries at `att_mtu`; 0 below kBleMinMtu.
constexpr std::size_t ble_fragment_payload(std::size_t att_mtu) {
    return att_mtu < kBleMinMtu ? 0 : att_mtu - kBleHeaderSize - kBleAttOverhead;
}

// Splits `packet` into fragments for `att_mtu`. Fails below kBleMinMtu, where a fragment
// could carry no data, and when the fragment total would not fit its 16-bit field. An empty
// packet is one header-only fragment; a packet that fits one fragment goes out as a first
// fragment with total 1 (type Whole is accepted on receipt but never sent).
std::expected<std::vector<Bytes>, BleFragmentError> ble_fragment(ByteView packet,
                                                                 std::size_t att_mtu);
// The same into `out`, replacing what it held. Its fragment buffers are reused, so once they
// have grown to a frame's shape, cutting the next frame allocates nothing. On failure `out`
// is left empty.
std::expected<void, BleFragmentError> ble_fragment_into(ByteView packet, std::size_t att_mtu,
                                                        std::vector<Bytes>& out);

// The ATT MTUs a reassembler takes fragments for. The two ends of a link learn the MTU apart
// and may cut for different figures, so one reassembler can accept every cut in a range.
struct BleMtuRange {
    std::size_t min_att_mtu = kBleAttMtuMin;
    std::size_t max_att_mtu = kBleAttMtuMax;
};

// The result of feeding one fragment to a reassembler.
struct BleReassembly {
    enum class Kind : std::uint8_t { Complete, Pending, Invalid };
    Kind kind = Kind::Invalid;
    Bytes message;  // the reassembled packet when Complete

    friend bool operator==(const BleReassembly&, const BleReassembly&) = default;
};

// Rebuilds the packets of one peer from its fragments, one message at a time. A new first
// fragment, a Whole message, a fragment of another message or reset() abandons the message
// under way and counts it. Memory stays within one maximum frame: fragments whose total
// exceeds what `max_frame_len` needs at the smallest MTU, or whose payload is longer than the
// largest MTU allows, are refused before anything is stored, and a message whose bytes would
// pass `max_frame_len` (the fragment count alone rounds up to whole fragments) is abandoned.
//
// Payloads are kept in one buffer in arrival order, so taking a fragment copies its payload
// once and allocates nothing after the first of a message; a message that arrived in order
// leaves as that buffer.
class BleReassembler {
public:
    // Fragments cut for exactly `att_mtu`.
    BleReassembler(std::size_t att_mtu, std::size_t max_frame_len);
    // Fragments cut for any ATT MTU of `mtus`: the fragment count is bounded by the smallest,
    // the fragment size by the largest.
    BleReassembler(BleMtuRange mtus, std::size_t max_frame_len);

    BleReassembly push(ByteView fragment, std::uint64_t timestamp);
    void reset();

    // Messages abandoned unfinished (saturating).
    std::uint32_t drops() const { return drops_; }
    // Fragment total of the message under way; 0 when none is.
    std::uint16_t expected_total() const { return expected_; }
    // Fragments held of the message under way.
    std::size_t held_fragments() const { return held_; }
    // Fragment count of the last completed message (1 for a Whole message).
    std::uint16_t last_completed_fragments() const { return last_completed_; }
    // Timestamp of the last stored fragment of the message under way.
    std::optional<std::uint64_t> last_fragment_at() const { return last_at_; }
    // The largest fragment total this reassembler accepts.
    std::uint16_t max_fragments() const { return max_total_; }

private:
    // Where one sequence number's payload lies in `data_`.
    struct Slot {
        std::size_t offset = 0;
        std::size_t len = 0;
        bool present = false;
    };

    void abandon();
    void clear();
    // Rewrites `data_` with only the payloads still in use, in sequence order.
    void compact();
    Bytes take_message();

    std::size_t payload_max_;
    std::size_t max_frame_;
    std::uint16_t max_total_;
    std::vector<Slot> slots_;
    Bytes data_;
    std::size_t held_ = 0;
    // Payload bytes held of the message under way (replaced copies not counted).
    std::size_t held_bytes_ = 0;
    // Whether every payload so far arrived in sequence order, each once: `data_` is then the
    // message as it stands.
    bool in_order_ = true;
    std::uint16_t expected_ = 0;
    std::uint32_t drops_ = 0;
    std::uint16_t last_completed_ = 0;
    std::optional<std::uint64_t> last_at_;
};

}  // namespace vorlane_core::framing

VORLANE_DISPLAY_FORMATTER(vorlane_core::framing::BleFragmentError);
