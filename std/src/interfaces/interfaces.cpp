#include "std/src/interfaces/interfaces.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "core/src/ermo/radio.hpp"

namespace vorlane_std::interfaces {

namespace {

// Credits, caps and floors are signed 64-bit, airtimes and clock readings unsigned 64-bit:
// their sums and differences are taken in 128 bits, where none of them can overflow.
__extension__ using I128 = __int128;

std::int64_t to_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

// The credit at `now_ms`: what was left plus the time since, at most cap_ms. A clock that
// went backwards refills nothing.
I128 available_ms(const RadioAirtimeBudget& b, std::uint64_t now_ms) {
    const std::uint64_t elapsed = now_ms > b.last_refill_ms ? now_ms - b.last_refill_ms : 0;
    return std::min<I128>(b.cap_ms, I128{b.credit_ms} + elapsed);
}

}  // namespace

InterfaceEnds make_interface_handle(InterfaceHandleSetup setup) {
    auto [in_tx, in_rx] = setup.inbound_max_bytes == 0
                              ? channel::bounded<Bytes>(setup.capacity)
                              : channel::bounded<Bytes>(setup.capacity, setup.inbound_max_bytes);
    auto [out_tx, out_rx] = channel::bounded<OutboundFrame>(setup.capacity);
    InterfaceEnds e{.handle = {.info = {},
                               .outbound = std::move(out_tx),
                               .inbound = std::move(in_rx),
                               .stats = std::make_shared<InterfaceStats>(),
                               .ready = std::make_shared<ReadyLatch>(setup.ready),
                               .airtime = nullptr},
                    .inbound = std::move(in_tx),
                    .outbound = std::move(out_rx)};
    InterfaceInfo& info = e.handle.info;
    info.name = std::move(setup.name);
    info.interface_id = setup.interface_id;
    if (setup.kind) info.kind = kind_code(*setup.kind);
    info.hw_mtu = setup.hw_mtu;
    info.mode = setup.mode;
    e.handle.stats->online.store(setup.online, std::memory_order_release);
    return e;
}

bool ReadyLatch::set_ready() {
    if (ready_.exchange(true, std::memory_order_acq_rel)) return false;
    std::vector<channel::detail::WaiterPtr> woken;
    {
        std::lock_guard lock(waiters_->mu);
        if (waiters_->blocked_threads > 0) waiters_->cv.notify_all();
        woken = waiters_->receivers.take_all();
    }
    channel::detail::wake_all(std::move(woken));
    return true;
}

bool ReadyLatch::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(waiters_->mu);
    ++waiters_->blocked_threads;
    waiters_->cv.wait_for(lock, timeout, [&] { return is_ready(); });
    --waiters_->blocked_threads;
    return is_ready();
}

bool ReadyLatch::park(channel::detail::WaiterPtr w) {
    std::lock_guard lock(waiters_->mu);
    if (is_ready()) return false;
    waiters_->receivers.add(std::move(w));
    return true;
}

RadioAirtimeBudget RadioAirtimeBudget::for_profile(std::uint32_t bandwidth_hz,
                                                   std::uint8_t spreading_factor,
                                                   std::uint8_t coding_rate,
                                                   std::uint16_t preamble_symbols) {
    RadioAirtimeBudget b;
    b.bandwidth_hz = bandwidth_hz;
    b.spreading_factor = spreading_factor;
    b.coding_rate = coding_rate;
    b.preamble_symbols = preamble_symbols;
    const std::int64_t full = to_i64(b.airtime_ms(b.full_frame_len));
    b.floor_ms = -full;
    b.cap_ms = full > std::numeric_limits<std::int64_t>::max() / 2
                   ? std::numeric_limits<std::int64_t>::max()
                   : 2 * full;
    return b;
}

std::uint64_t RadioAirtimeBudget::airtime_ms(std::size_t len) const {
    const auto bytes = static_cast<std::uint32_t>(
        std::min<std::size_t>(len, std::numeric_limits<std::uint32_t>::max()));
    return vorlane_core::ermo::lora_airtime_ms(bytes, bandwidth_hz, spreading_factor, coding_rate,
                                               preamble_symbols);
}

RadioAirtimeBudget::Grant RadioAirtimeBudget::try_debit(std::size_t len, std::uint64_t now_ms) {
    const I128 airtime = airtime_ms(len);
    const I128 remaining = available_ms(*this, now_ms) - airtime;
    if (remaining >= floor_ms) {
        // floor_ms <= remaining <= cap_ms: it fits in 64 bits.
        credit_ms = static_cast<std::int64_t>(remaining);
        last_refill_ms = now_ms;
        return Grant::Granted;
    }
    // Even a full bucket would leave less than the floor: waiting cannot help.
    return airtime > I128{cap_ms} - floor_ms ? Grant::Never : Grant::NotNow;
}

std::uint64_t RadioAirtimeBudget::next_send_at(std::size_t len, std::uint64_t now_ms) const {
    // The credit missing for the frame to leave no less than the floor behind. With the floor
    // at zero or below, as budgets have it, this is airtime − (|floor| + available).
    const I128 deficit = I128{airtime_ms(len)} - (available_ms(*this, now_ms) - floor_ms);
    if (deficit <= 0) return now_ms;
    const I128 at = I128{now_ms} + deficit;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return at > I128{kMax} ? kMax : static_cast<std::uint64_t>(at);
}

}  // namespace vorlane_std::interfaces
