// The ordered, acknowledged message stream over one established link.
//
// Each envelope rides as the plaintext of one link DATA packet (context Channel), and the proof
// of that packet is its acknowledgement. The receive side hands envelopes on strictly in
// sequence order and buffers up to 511 that arrive ahead of a gap (no more than
// RX_RING_MAX_BYTES of them), keeping the hash of the packet that carried each so the packet
// can be proven once its envelope is delivered. The send
// side keeps what it put on the wire until it is proven, retransmits on a timeout with
// exponential backoff (8 transmissions, then the link must be torn down), samples the RTT from
// first transmissions and fits a send window and a pacing interval to it.
//
// The channel does no I/O, reads no clock and knows nothing of its link: every call is given
// the time and the link's figures (RTT, MDU). Sequence numbers are u16 and wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/link/channel/channel_error.hpp"
#include "core/src/link/channel/envelope.hpp"

namespace vorlane_core {

inline constexpr std::string_view kChannelTarget = "vorlane_core::link::channel";

// TxEntry::state values the channel itself acts on.
inline constexpr std::uint8_t kTxInFlight = 1;
inline constexpr std::uint8_t kTxAbandoned = 3;

// An envelope on the wire, awaiting the proof of its packet.
struct TxEntry {
    Envelope envelope;
    // Clock time of its latest transmission.
    std::uint64_t sent_at_ms = 0;
    // Entries queued ahead of it when it was sent; each adds one pacing slot to its timeout.
    std::uint64_t queue_depth = 0;
    // Only kTxInFlight entries are timed.
    std::uint8_t state = kTxInFlight;
    // Transmissions so far.
    std::uint8_t tries = 1;
    // An older entry was resent after this one went out. The receiver hands envelopes on in
    // order and proves them only then, so this one's proof may have waited for that resend:
    // it gives no RTT sample, or the estimate would feed on its own timeouts.
    bool behind_resend = false;
};

// A received envelope and the hash of the packet that carried it, which its proof names.
struct RxEntry {
    Envelope envelope;
    Hash32 packet_hash{};

    friend bool operator==(const RxEntry&, const RxEntry&) = default;
};

// Empty: a gap not yet filled.
using RxSlot = std::optional<RxEntry>;

namespace receive_outcome {
// The expected sequence: deliver it now and prove its packet.
struct InOrder {
    Envelope envelope;
    friend bool operator==(const InOrder&, const InOrder&) = default;
};
// Stored ahead of a gap; proven when it is delivered.
struct Buffered {
    friend bool operator==(const Buffered&, const Buffered&) = default;
};
// Behind the expected sequence, already delivered: prove its packet again.
struct Duplicate {
    friend bool operator==(const Duplicate&, const Duplicate&) = default;
};
// Replaced an earlier copy of the same sequence in the buffer.
struct AlreadyBuffered {
    friend bool operator==(const AlreadyBuffered&, const AlreadyBuffered&) = default;
};
}  // namespace receive_outcome

using ReceiveOutcome = std::variant<receive_outcome::InOrder, receive_outcome::Buffered,
                                    receive_outcome::Duplicate, receive_outcome::AlreadyBuffered>;

namespace retransmit {
// Send these envelope bytes again (encrypted, context Channel) and file a receipt for them.
struct Resend {
    Bytes packed;
    std::uint16_t sequence = 0;
    std::uint8_t tries = 0;
    friend bool operator==(const Resend&, const Resend&) = default;
};
// An envelope has used all its transmissions: the caller closes the link.
struct TearDown {
    friend bool operator==(const TearDown&, const TearDown&) = default;
};
}  // namespace retransmit

using RetransmitAction = std::variant<retransmit::Resend, retransmit::TearDown>;

// What Channel::send put on the TX ring: the caller encrypts `packed` into a link DATA packet
// with context Channel, sends it and files a channel receipt under `sequence`.
struct SentEnvelope {
    Bytes packed;
    std::uint16_t sequence = 0;
};

struct Channel {
    // Slots of the RX ring: sequences next_rx .. next_rx + 511.
    static constexpr std::size_t RX_RING_CAP = 512;
    // Packed bytes the RX ring may hold: the widest send window (48 envelopes) of the largest
    // envelopes. A sender keeps no more than its window unproven, so only a peer that ignores
    // its own window meets the bound; on a link with a large MTU the slot count alone would
    // let it park 32 MiB here.
    static constexpr std::size_t RX_RING_MAX_BYTES =
        48 * (Envelope::kMaxDataSize + Envelope::kHeaderSize);
    static constexpr std::uint8_t kMaxTries = 8;

    // The smallest RTT sample so far.
    std::optional<std::uint64_t> min_rtt_ms;
    // Oldest first. Bounded by the window that send admits against.
    std::deque<TxEntry> tx_ring;
    // Slot i stands for sequence next_rx + i (mod 65536).
    std::deque<RxSlot> rx_ring;
    // The packed sizes of the envelopes in rx_ring, together.
    std::size_t rx_ring_bytes = 0;
    // Send window in envelopes, kept within [window_min, window_max] by the RTT tier.
    std::uint64_t window = 2;
    std::uint64_t window_min = 2;
    std::uint64_t window_max = 5;
    // One window slot, eff_rtt / window, at least 1 once set; 0 until first set.
    std::uint64_t pacing_ms = 0;
    // Smoothed RTT and its variation in ms; srtt 0 means no estimate.
    double srtt = 0;
    double rttvar = 0;
    // Saturating sum of the packed sizes of every proven envelope.
    std::uint64_t delivered_bytes = 0;
    std::uint16_t next_tx_sequence = 0;
    std::uint16_t next_rx = 0;
    std::uint8_t max_tries = kMaxTries;

    // A channel whose RTT estimate starts from the link RTT (ms).
    explicit Channel(std::uint64_t rtt_ms);

    // Sets the window bounds from the tier of the link RTT and clamps the window into them.
    void update_window_tier(std::uint64_t rtt_ms);

    // srtt in whole ms when there is an estimate, else the link RTT.
    std::uint64_t eff_rtt(std::uint64_t rtt_ms) const;
    // How long after its latest transmission an in-flight entry is due again.
    std::uint64_t retransmit_timeout_ms(const TxEntry& entry, std::uint64_t eff_rtt) const;

    // Takes in a decrypted channel payload and the hash of the packet that carried it. Errors
    // (and Duplicate) leave the channel unchanged. RxRingFull for an envelope beyond the ring's
    // slots, or one whose bytes would take the ring past RX_RING_MAX_BYTES.
    std::expected<ReceiveOutcome, ChannelError> receive(ByteView payload,
                                                        const Hash32& packet_hash);
    // Removes and returns, in order, at most `max` envelopes that are now next in sequence.
    std::vector<RxEntry> drain_ready(std::uint64_t max);

    // The packet carrying `sequence` was proven. False (and nothing changes) when no TX entry
    // has that sequence.
    bool mark_delivered(std::uint16_t sequence, std::uint64_t now_ms, std::uint64_t rtt_ms);
    // Resends what has timed out and narrows window and pacing for it. A TearDown ends the list.
    std::vector<RetransmitAction> poll_retransmits(std::uint64_t now_ms, std::uint64_t rtt_ms);
    // The first time poll_retransmits finds something to do; none while nothing is in flight.
    std::optional<std::uint64_t> next_retransmit_ms(std::uint64_t rtt_ms) const;

    // Puts a new envelope on the TX ring under the next sequence. Refuses, changing nothing:
    // TooLarge when the envelope would not fit one link packet of `mdu` bytes or its length
    // field; Busy while a window's worth of envelopes awaits proof; PacingDelay until one
    // pacing interval has passed since the newest envelope's latest transmission.
    std::expected<SentEnvelope, ChannelError> send(std::uint16_t msg_type, ByteView data,
                                                   std::uint64_t now_ms, std::uint64_t mdu);
};

}  // namespace vorlane_core
