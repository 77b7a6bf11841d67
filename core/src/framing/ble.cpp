/*
 * Cuts packets into numbered fragments sized for a Bluetooth LE ATT MTU and rebuilds them on the
 * receiving side. ble_fragment wraps ble_fragment_into, which computes the per-fragment payload,
 * refuses what it cannot express, and writes each header through write_fragment.
 * BleReassembler::push checks each fragment against bounds fixed at construction. It opens a
 * message on a first fragment with sequence 0, appends each payload to one shared buffer indexed
 * by per-sequence slots, and completes when every slot is filled. abandon() counts an unfinished
 * message before clear() wipes per-message state, while drops_ and last_completed_ survive.
 */
#include "core/src/framing/ble.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vorlane_core::framing {

namespace {

// Resizing reuses the fragment's existing capacity. The 16-bit sequence and total fields keep only
// the low bits, so callers must keep both within kBleMaxFragments. memcpy is skipped for an empty
// payload, whose data pointer may be null.
void write_fragment(Bytes& f, BleFragmentType type, std::size_t seq, std::size_t total,
                    ByteView payload) {
    f.resize(kBleHeaderSize + payload.size());
    f[0] = static_cast<std::uint8_t>(type);
    f[1] = static_cast<std::uint8_t>(seq >> 8);
    f[2] = static_cast<std::uint8_t>(seq);
    f[3] = static_cast<std::uint8_t>(total >> 8);
    f[4] = static_cast<std::uint8_t>(total);
    if (!payload.empty()) std::memcpy(f.data() + kBleHeaderSize, payload.data(), payload.size());
}

}  // namespace

std::expected<void, BleFragmentError> ble_fragment_into(ByteView packet, std::size_t att_mtu,
                                                        std::vector<Bytes>& out) {
    const std::size_t p = ble_fragment_payload(att_mtu);
    if (p == 0) {
        out.clear();
        return std::unexpected(BleFragmentError::MtuTooSmall);
    }
    // This is ceiling division with a floor of one. At MTU 23, p is 15, so a 40-byte packet needs
    // 3 fragments carrying 15, 15 and 10 bytes, and an empty packet still gets one.
    const std::size_t n = std::max<std::size_t>(1, (packet.size() + p - 1) / p);
    if (n > kBleMaxFragments) {
        out.clear();
        return std::unexpected(BleFragmentError::TooManyFragments);
    }
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        BleFragmentType type = i == 0       ? BleFragmentType::First
                               : i == n - 1 ? BleFragmentType::Last
                                            : BleFragmentType::Middle;
        const std::size_t from = i * p;
        const std::size_t len = std::min(p, packet.size() - from);
        write_fragment(out[i], type, i, n, packet.subspan(from, len));
    }
    return {};
}

std::expected<std::vector<Bytes>, BleFragmentError> ble_fragment(ByteView packet,
                                                                 std::size_t att_mtu) {
    std::vector<Bytes> out;
    if (auto r = ble_fragment_into(packet, att_mtu, out); !r) return std::unexpected(r.error());
    return out;
}

BleReassembler::BleReassembler(std::size_t att_mtu, std::size_t max_frame_len)
    : BleReassembler(BleMtuRange{att_mtu, att_mtu}, max_frame_len) {}

// Taking max and min makes the range order-independent. For the default range 23 to 517 and a
// 500-byte frame, payload_max_ is 509 and the smallest payload is 15, giving a bound of 34
// fragments.
BleReassembler::BleReassembler(BleMtuRange mtus, std::size_t max_frame_len)
    : payload_max_(ble_fragment_payload(std::max(mtus.min_att_mtu, mtus.max_att_mtu))),
      max_frame_(max_frame_len) {
    // The most fragments come from the smallest MTU.
    const std::size_t smallest = ble_fragment_payload(std::min(mtus.min_att_mtu, mtus.max_att_mtu));
    std::size_t total = 0;
    // A minimum MTU below kBleMinMtu leaves total at 0, and then push refuses every fragment,
    // since a total must be at least 1.
    if (smallest != 0) {
        // An empty message still takes one fragment.
        total = std::max<std::size_t>(1, (max_frame_len + smallest - 1) / smallest);
    }
    max_total_ = static_cast<std::uint16_t>(std::min(total, kBleMaxFragments));
}

void BleReassembler::clear() {
    slots_.clear();
    data_.clear();
    held_ = 0;
    held_bytes_ = 0;
    in_order_ = true;
    expected_ = 0;
    last_at_.reset();
}

void BleReassembler::abandon() {
    // Only a message under way (expected_ non-zero) counts as a drop, and the count stops at its
    // maximum instead of wrapping.
    if (expected_ != 0 && drops_ != std::numeric_limits<std::uint32_t>::max()) ++drops_;
    clear();
}

void BleReassembler::reset() {
    abandon();
}

void BleReassembler::compact() {
    Bytes live;
    live.reserve(std::min(max_frame_, held_bytes_));
    for (Slot& s : slots_) {
        if (!s.present) continue;
        const std::size_t at = live.size();
        live.insert(live.end(), data_.begin() + static_cast<std::ptrdiff_t>(s.offset),
                    data_.begin() + static_cast<std::ptrdiff_t>(s.offset + s.len));
        s.offset = at;
    }
    data_ = std::move(live);
}

Bytes BleReassembler::take_message() {
    // Fast path: with no replaced copies and every payload in order, data_ already is the message.
    // Assigning a fresh vector leaves the moved-from member in a known empty state.
    if (in_order_ && data_.size() == held_bytes_) {
        Bytes message = std::move(data_);
        data_ = Bytes();
        return message;
    }
    Bytes message;
    message.reserve(held_bytes_);
    // At completion each slot is present, so walking slots_ restores sequence order regardless of
    // arrival order.
    for (const Slot& s : slots_)
        message.insert(message.end(), data_.begin() + static_cast<std::ptrdiff_t>(s.offset),
                       data_.begin() + static_cast<std::ptrdiff_t>(s.offset + s.len));
    return message;
}

BleReassembly BleReassembler::push(ByteView fragment, std::uint64_t timestamp) {
    using Kind = BleReassembly::Kind;
    if (fragment.size() < kBleHeaderSize) return {Kind::Invalid, {}};
    const std::uint8_t type = fragment[0];
    const std::uint16_t seq = static_cast<std::uint16_t>(fragment[1] << 8 | fragment[2]);
    const std::uint16_t total = static_cast<std::uint16_t>(fragment[3] << 8 | fragment[4]);
    const ByteView payload = fragment.subspan(kBleHeaderSize);
    if (type > static_cast<std::uint8_t>(BleFragmentType::Last) || total == 0 || seq >= total)
        return {Kind::Invalid, {}};
    // A peer can't make us hold more than one maximum frame.
    if (total > max_total_ || payload.size() > payload_max_) return {Kind::Invalid, {}};

    if (type == static_cast<std::uint8_t>(BleFragmentType::Whole)) {
        if (payload.size() > max_frame_) return {Kind::Invalid, {}};
        abandon();
        last_completed_ = 1;
        return {Kind::Complete, to_bytes(payload)};
    }
    if (type == static_cast<std::uint8_t>(BleFragmentType::First) && seq == 0) {
        abandon();
        expected_ = total;
        slots_.resize(total);
        data_.reserve(std::min(max_frame_, static_cast<std::size_t>(total) * payload_max_));
    }
    // With no message under way, expected_ is 0 and every total is at least 1, so a Middle or Last
    // fragment without its First lands here. So does a fragment whose total differs from the
    // current message, which is then dropped.
    if (total != expected_) {
        abandon();
        return {Kind::Invalid, {}};
    }

    Slot& slot = slots_[seq];
    // Net bytes after storing this payload, with a replaced copy's length taken out: 30 held, a
    // duplicate slot of 15 and a new 10-byte payload give 25.
    const std::size_t bytes = held_bytes_ - (slot.present ? slot.len : 0) + payload.size();
    if (bytes > max_frame_) {
        // More than a maximum frame: no conforming sender makes this message.
        abandon();
        return {Kind::Invalid, {}};
    }
    if (slot.present) {
        // A later copy replaces the first; its bytes stay behind in data_ until a compaction.
        in_order_ = false;
        slot.present = false;
        --held_;
        held_bytes_ -= slot.len;
    } else if (seq != held_) {
        in_order_ = false;
    }
    // Replaced copies can't grow the buffer past twice a maximum frame.
    if (data_.size() > held_bytes_ && data_.size() + payload.size() > 2 * max_frame_) compact();
    slot = Slot{data_.size(), payload.size(), true};
    data_.insert(data_.end(), payload.begin(), payload.end());
    ++held_;
    held_bytes_ = bytes;
    last_at_ = timestamp;
    if (held_ < expected_) return {Kind::Pending, {}};

    last_completed_ = expected_;
    Bytes message = take_message();
    // clear() is used rather than abandon(), so a finished message is not counted as a drop.
    // take_message must run first because clear empties data_ and slots_.
    clear();
    return {Kind::Complete, std::move(message)};
}

}  // namespace vorlane_core::framing
