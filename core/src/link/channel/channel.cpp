/*
 * Implements the channel declared in its header, in two halves that share only the RTT estimate.
 * On the receive side, receive places each envelope in rx_ring at its distance from next_rx, and
 * drain_ready pops the run that has become contiguous. On the send side, send puts envelopes on
 * tx_ring within the window and pacing interval. mark_delivered removes proven entries, feeds the
 * RTT estimate and widens the window. poll_retransmits resends entries past their timeout, then
 * narrows the window and stretches pacing. next_retransmit_ms uses the same timeout as
 * poll_retransmits, so a caller can schedule its next poll from it.
 */
#include "core/src/link/channel/channel.hpp"

#include <algorithm>
#include <cmath>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

// RTT below which a tier applies, and its window bounds; the last row takes everything else.
struct WindowTier {
    std::uint64_t below_ms;
    std::uint64_t min;
    std::uint64_t max;
};
// The first row whose below_ms exceeds the RTT wins: 500 ms gives bounds 2..12, and 0 gives
// 16..48.
constexpr WindowTier kTiers[] = {
    {180, 16, 48},
    {750, 2, 12},
    {2000, 2, 5},
};
// Reached only when no row matches; update_window_tier tells it apart by address, so its below_ms
// is never read.
constexpr WindowTier kVerySlowTier{0, 1, 3};

// Tier bounds used when the link reports no RTT at all.
constexpr std::uint64_t kUnmeasuredWindowMin = 16;
constexpr std::uint64_t kUnmeasuredWindowMax = 48;

constexpr double kMinRetransmitBaseMs = 100.0;
// Caps the pacing shift at 1 << 10, a factor of 1024.
constexpr std::uint64_t kMaxPacingDoublings = 10;

// A first transmission gets factor 1 and each later one a further 1.5: tries 2 gives 1.5, 3 gives
// 2.25, and 8 gives about 17.1.
double backoff(std::uint64_t tries) {
    return tries >= 2 ? std::pow(1.5, static_cast<double>(tries - 1)) : 1.0;
}

// Forward distance modulo 65536, so wrapping sequences still compare: from 65530 to 3 is 9.
std::uint16_t distance(std::uint16_t from, std::uint16_t to) {
    return static_cast<std::uint16_t>(to - from);
}

}  // namespace

// The default window of 2 is clamped into the tier, so an RTT of 100 ms starts at 16. An RTT of 0
// leaves srtt at 0, so eff_rtt falls back to the link RTT.
Channel::Channel(std::uint64_t rtt_ms) {
    update_window_tier(rtt_ms);
    if (rtt_ms > 0) {
        srtt = static_cast<double>(rtt_ms);
        rttvar = srtt / 2;
    }
}

void Channel::update_window_tier(std::uint64_t rtt_ms) {
    const WindowTier* tier = &kVerySlowTier;
    for (const auto& t : kTiers) {
        if (rtt_ms < t.below_ms) {
            tier = &t;
            break;
        }
    }
    if (tier == &kVerySlowTier)
        VORLANE_LOG(kChannelTarget, Debug,
                    "channel: VERY_SLOW tier (RTT >= 2s), window_max=3 rtt_ms={}", rtt_ms);
    window_min = tier->min;
    window_max = tier->max;
    // Clamps the current window into the new bounds rather than resetting it: window 20 moving to
    // tier 2..12 becomes 12.
    window = std::max(window_min, std::min(window, window_max));
}

std::uint64_t Channel::eff_rtt(std::uint64_t rtt_ms) const {
    return srtt > 0 ? sat_from_double(srtt) : rtt_ms;
}

std::uint64_t Channel::retransmit_timeout_ms(const TxEntry& entry, std::uint64_t eff) const {
    const double rtt = static_cast<double>(eff);
    // Example: eff 200, window 4, queue_depth 2, tries 3 gives base max(500, 100) = 500 and queue
    // 200 / 4 * 2 = 100. That makes 600 * 2.25 = 1350 ms.
    const double base = std::max(2.5 * rtt, kMinRetransmitBaseMs);
    const double queue = rtt / static_cast<double>(std::max<std::uint64_t>(window, 1)) *
                         static_cast<double>(entry.queue_depth);
    return sat_from_double((base + queue) * backoff(entry.tries));
}

std::expected<ReceiveOutcome, ChannelError> Channel::receive(ByteView payload,
                                                             const Hash32& packet_hash) {
    auto parsed = Envelope::unpack(payload);
    if (!parsed) return std::unexpected(parsed.error());
    Envelope& env = *parsed;

    // The expected sequence is handed straight back and never stored.
    if (env.sequence == next_rx) {
        ++next_rx;
        // The front slot stood for this sequence; a buffered copy of it is superseded.
        if (!rx_ring.empty()) {
            if (rx_ring.front()) rx_ring_bytes -= rx_ring.front()->envelope.packed_size();
            rx_ring.pop_front();
        }
        return receive_outcome::InOrder{std::move(env)};
    }

    const std::uint16_t t = distance(next_rx, env.sequence);
    // Half the sequence space or more ahead is read as behind: with next_rx 10, sequence 9 gives
    // 65535. Nothing changes.
    if (t >= 0x8000) {
        VORLANE_LOG(kChannelTarget, Debug,
                    "channel: duplicate/backward sequence, re-proving seq={} next_rx={}",
                    env.sequence, next_rx);
        return receive_outcome::Duplicate{};
    }
    // Only distances 1 to 511 can be stored.
    if (t >= RX_RING_CAP) return std::unexpected(ChannelErrorKind::RxRingFull);
    // A copy being replaced gives its bytes back, so a resent envelope does not count twice
    // against the byte bound.
    const std::size_t replaced =
        t < rx_ring.size() && rx_ring[t] ? rx_ring[t]->envelope.packed_size() : 0;
    if (rx_ring_bytes - replaced + env.packed_size() > RX_RING_MAX_BYTES)
        return std::unexpected(ChannelErrorKind::RxRingFull);

    // Growing the deque fills the skipped distances with empty slots, which are the gaps.
    if (rx_ring.size() <= t) rx_ring.resize(std::size_t{t} + 1);
    RxSlot& slot = rx_ring[t];
    const bool had = slot.has_value();
    rx_ring_bytes = rx_ring_bytes - replaced + env.packed_size();
    // The newer packet hash replaces the older one, so it is the one proven on delivery.
    slot.emplace(RxEntry{std::move(env), packet_hash});
    if (had) return receive_outcome::AlreadyBuffered{};
    return receive_outcome::Buffered{};
}

std::vector<RxEntry> Channel::drain_ready(std::uint64_t max) {
    std::vector<RxEntry> out;
    while (out.size() < max && !rx_ring.empty()) {
        RxSlot& front = rx_ring.front();
        // Stops at the first gap, leaving next_rx at the missing sequence.
        if (!front || front->envelope.sequence != next_rx) break;
        rx_ring_bytes -= front->envelope.packed_size();
        out.push_back(std::move(*front));
        rx_ring.pop_front();
        ++next_rx;
    }
    return out;
}

bool Channel::mark_delivered(std::uint16_t sequence, std::uint64_t now_ms, std::uint64_t rtt_ms) {
    auto it = std::find_if(tx_ring.begin(), tx_ring.end(),
                           [&](const TxEntry& e) { return e.envelope.sequence == sequence; });
    // A second proof for the same packet, or one for an entry already erased, ends here.
    if (it == tx_ring.end()) {
        VORLANE_LOG(kChannelTarget, Debug,
                    "channel: delivered — seq not found (duplicate ACK?) seq={} tx_ring={}",
                    sequence, tx_ring.size());
        return false;
    }

    // A proof after a retransmission can't say which transmission it answers, so only
    // single-transmission entries give a sample, and only those no resend held back.
    if (it->tries == 1 && !it->behind_resend && now_ms > it->sent_at_ms) {
        const auto sample_ms = now_ms - it->sent_at_ms;
        const auto s = static_cast<double>(sample_ms);
        if (srtt == 0) {
            srtt = s;
            rttvar = s / 2;
        } else {
            // Smoothing gains of 1/4 and 1/8. Example: srtt 200, rttvar 50 and sample 280 give
            // rttvar 37.5 + 20 = 57.5 and srtt 175 + 35 = 210.
            rttvar = 0.75 * rttvar + 0.25 * std::abs(srtt - s);
            srtt = 0.875 * srtt + 0.125 * s;
        }
        VORLANE_LOG(kChannelTarget, Debug, "channel: srtt updated sample_ms={} srtt={} rttvar={}",
                    sample_ms, srtt, rttvar);
        min_rtt_ms = min_rtt_ms ? std::min(*min_rtt_ms, sample_ms) : sample_ms;
    }

    delivered_bytes = sat_add(delivered_bytes, it->envelope.packed_size());
    tx_ring.erase(it);

    // Each proof widens the window by one up to the tier maximum. Pacing follows as one slot: eff
    // 300 over window 6 gives 50 ms.
    update_window_tier(rtt_ms);
    if (window < window_max) ++window;
    const auto r = eff_rtt(rtt_ms);
    if (r > 0 && window > 0) pacing_ms = std::max<std::uint64_t>(1, r / window);

    VORLANE_LOG(kChannelTarget, Debug, "channel: delivered seq={} tx_ring={} window={} srtt={}",
                sequence, tx_ring.size(), window, srtt);
    return true;
}

std::optional<std::uint64_t> Channel::next_retransmit_ms(std::uint64_t rtt_ms) const {
    // Abandoned entries are skipped, so only a TearDown-free ring yields a time.
    const auto eff = eff_rtt(rtt_ms);
    std::optional<std::uint64_t> earliest;
    for (const TxEntry& e : tx_ring) {
        if (e.state != kTxInFlight) continue;
        const std::uint64_t at = sat_add(e.sent_at_ms, retransmit_timeout_ms(e, eff));
        if (!earliest || at < *earliest) earliest = at;
    }
    return earliest;
}

std::vector<RetransmitAction> Channel::poll_retransmits(std::uint64_t now_ms,
                                                        std::uint64_t rtt_ms) {
    std::vector<RetransmitAction> actions;
    const auto eff = eff_rtt(rtt_ms);

    // Every timeout of this poll is taken against the window as it stood before it.
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < tx_ring.size(); ++i) {
        const TxEntry& e = tx_ring[i];
        if (e.state != kTxInFlight) continue;
        if (now_ms >= sat_add(e.sent_at_ms, retransmit_timeout_ms(e, eff))) due.push_back(i);
    }
    if (due.empty()) return actions;

    std::uint64_t handled = 0;
    std::uint64_t repeats = 0;
    for (std::size_t i : due) {
        TxEntry& e = tx_ring[i];
        ++handled;
        // The entry that ran out is counted in handled. The break leaves any later due entries
        // untouched until the next poll.
        if (e.tries >= max_tries) {
            VORLANE_LOG(kChannelTarget, Debug,
                        "channel: max retries exceeded — tearing down link seq={} tries={} "
                        "max_tries={}",
                        e.envelope.sequence, e.tries, max_tries);
            e.state = kTxAbandoned;
            actions.push_back(retransmit::TearDown{});
            break;
        }
        auto packed = e.envelope.pack();
        if (!packed) {
            // Only an entry put on the ring past send's checks gets here; it could never be
            // delivered, so it ends the link like one whose tries ran out.
            VORLANE_LOG(kChannelTarget, Debug,
                        "channel: envelope too large to resend — tearing down link seq={} len={}",
                        e.envelope.sequence, e.envelope.data.size());
            e.state = kTxAbandoned;
            actions.push_back(retransmit::TearDown{});
            break;
        }
        // Counts entries going out for the third time or later, which the pacing backoff below
        // answers.
        if (e.tries >= 2) ++repeats;
        // Proofs of later entries may now wait on this resend in the receiver's ordering.
        for (std::size_t later = i + 1; later < tx_ring.size(); ++later)
            tx_ring[later].behind_resend = true;
        ++e.tries;
        e.sent_at_ms = now_ms;
        // Only for the log line; it uses the link RTT and the ring size, while the timer itself
        // uses retransmit_timeout_ms.
        if (log::target(kChannelTarget).enabled(log::Level::Debug)) {
            const double rtt = static_cast<double>(rtt_ms);
            const double logged_timeout =
                (std::max(2.5 * rtt, kMinRetransmitBaseMs) +
                 rtt / static_cast<double>(std::max<std::uint64_t>(window, 1)) *
                     static_cast<double>(tx_ring.size())) *
                backoff(e.tries);
            VORLANE_LOG(kChannelTarget, Debug,
                        "channel: retransmit seq={} tries={} tx_ring={} timeout_ms={} "
                        "pacing_ms={}",
                        e.envelope.sequence, e.tries, tx_ring.size(),
                        sat_from_double(logged_timeout), pacing_ms);
        }
        actions.push_back(retransmit::Resend{std::move(*packed), e.envelope.sequence, e.tries});
    }

    // Narrow the window once for every envelope that went unproven.
    for (std::uint64_t n = 0; n < handled; ++n) {
        if (rtt_ms > 0) {
            update_window_tier(rtt_ms);
            if (window > window_min) --window;
            if (window > 0) pacing_ms = std::max<std::uint64_t>(1, rtt_ms / window);
        } else {
            // Window 30 becomes 29. A window at or below 16 is set to 16, raising one that was
            // below it.
            window = window <= kUnmeasuredWindowMin ? kUnmeasuredWindowMin
                                                    : std::min(window, kUnmeasuredWindowMax) - 1;
            window_min = kUnmeasuredWindowMin;
            window_max = kUnmeasuredWindowMax;
            if (eff > 0 && window > 0) pacing_ms = std::max<std::uint64_t>(1, eff / window);
        }
    }

    // Repeated losses mean the path is worse than one narrower window accounts for.
    if (repeats > 0 && pacing_ms > 0) {
        const auto doublings = std::min(repeats, kMaxPacingDoublings);
        pacing_ms = std::min(sat_mul(pacing_ms, std::uint64_t{1} << doublings),
                             std::max<std::uint64_t>(eff, 1));
        VORLANE_LOG(kChannelTarget, Debug,
                    "channel: pacing backoff pacing_ms={} doublings={} "
                    "eff_rtt={}",
                    pacing_ms, doublings, eff);
    }
    return actions;
}

std::expected<SentEnvelope, ChannelError> Channel::send(std::uint16_t msg_type, ByteView data,
                                                        std::uint64_t now_ms, std::uint64_t mdu) {
    // The envelope must fit one link packet and its own length field.
    if (data.size() > Envelope::kMaxDataSize || mdu < Envelope::kHeaderSize ||
        data.size() > mdu - Envelope::kHeaderSize)
        return std::unexpected(ChannelErrorKind::TooLarge);
    // A window of 0 still admits one envelope.
    if (tx_ring.size() >= std::max<std::uint64_t>(window, 1))
        return std::unexpected(ChannelErrorKind::Busy);
    // Example: the newest entry was sent at 1000 with pacing 50, so at 1030 the result is
    // PacingDelay with ready_at_ms 1050.
    if (pacing_ms > 0 && !tx_ring.empty()) {
        const auto ready_at_ms = sat_add(tx_ring.back().sent_at_ms, pacing_ms);
        if (now_ms < ready_at_ms) return std::unexpected(ChannelError::pacing_delay(ready_at_ms));
    }

    TxEntry entry;
    entry.envelope.msg_type = msg_type;
    entry.envelope.sequence = next_tx_sequence;
    entry.envelope.data.assign(data.begin(), data.end());
    entry.sent_at_ms = now_ms;
    // The ring size before the push; every entry ahead of it stretches its timeout by one slot.
    entry.queue_depth = tx_ring.size();
    entry.state = kTxInFlight;
    entry.tries = 1;
    auto packed = entry.envelope.pack();
    // Returning before the push leaves the ring and next_tx_sequence as they were.
    if (!packed) return std::unexpected(packed.error());

    SentEnvelope sent{std::move(*packed), next_tx_sequence};
    tx_ring.push_back(std::move(entry));
    // Wraps from 65535 to 0, matching the receiver's modulo distance.
    ++next_tx_sequence;
    return sent;
}

}  // namespace vorlane_core
