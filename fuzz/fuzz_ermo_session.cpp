// An Ermo session's two I/O-free halves, the reply table and the transmit scheduling, driven
// the way the session drives them: arbitrary modem bytes, outbound packets, writes that
// succeed or fail, and a clock that moves by arbitrary steps with every due timer fired. The
// queue never holds more than 64 frames, the accounting never more than 8 records, only whole
// frames and ready queries are written, and a session that ends leaves nothing queued.
#include <cstdint>
#include <optional>

#include "core/src/ermo/commands.hpp"
#include "core/src/framing/kiss.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/script_reader.hpp"
#include "std/src/interfaces/ermo/replies.hpp"
#include "std/src/interfaces/ermo/scheduler.hpp"

using namespace vorlane_std::interfaces;
using namespace vorlane_std::interfaces::ermo;
using fuzz::check;
using vorlane_core::Bytes;
using vorlane_core::fuzzing::ScriptReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScriptReader in{vorlane_core::ByteView(data, size)};
    InterfaceStats stats;
    const std::uint8_t profile = in.byte();
    SchedulerSettings settings{
        .name = "ermo0",
        .bandwidth = (profile & 1) ? 125000u : 500000u,
        .spreading_factor = static_cast<std::uint8_t>(5 + (profile >> 1) % 8),
        .coding_rate = static_cast<std::uint8_t>(5 + (profile >> 4) % 4),
        .st_lock = 0,
        .lt_lock = 0,
        .ready_flow_control = (profile & 0x40) != 0,
        .jitter_arm = static_cast<std::uint8_t>(in.byte() % 4),
        .slot_choice = {static_cast<std::uint8_t>(profile >> 7), 1}};
    vorlane_core::ermo::ErmoJitterState jitter{.slot_ms = in.byte(),
                                               .remaining_ms = 0,
                                               .rng = 0x9E3779B9u,
                                               .redraw = true,
                                               .fresh = false};
    std::uint32_t draws = 0;
    TxScheduler sched(settings, stats, jitter, [&] { return draws += 0x9E3779B9u; });
    ErmoReplies replies("ermo0", stats, sched, (profile & 0x20) != 0);
    vorlane_core::framing::KissDecoder decoder(vorlane_core::ermo::kErmoMtu);
    const Bytes query = vorlane_core::ermo::ready_query_frame();
    std::uint64_t now = 0;
    std::optional<std::string_view> ended;

    // Carries out the scheduler's writes, failing one when the script says so.
    auto pump = [&] {
        while (const Bytes* w = sched.next_write()) {
            check(*w == query ||
                  (w->size() >= 3 && (*w)[0] == 0xC0 && (*w)[1] == 0x00 && w->back() == 0xC0));
            const std::uint8_t outcome = in.byte();
            if (outcome == 0xEE || outcome == 0xEF) {
                ended = sched.write_failed(outcome == 0xEF, "injected");
                return;
            }
            sched.write_done(now, now + 1'000);
        }
    };
    auto end_pass = [&] {
        pump();
        if (ended) return;
        sched.end_of_pass(now);
        pump();
    };

    while (in.more() && !ended) {
        switch (in.byte() % 4) {
            case 0: {  // modem bytes
                for (const auto& frame : decoder.push(in.take(in.byte()))) {
                    const auto outcome = replies.on_frame(frame, now);
                    if (outcome.kind == ErmoReplies::Outcome::Kind::End) {
                        ended = outcome.reason;
                        break;
                    }
                    if (outcome.kind == ErmoReplies::Outcome::Kind::Deliver)
                        check(outcome.packet == frame.data);
                }
                if (!ended) end_pass();
                break;
            }
            case 1: {  // an outbound packet
                const std::uint8_t head = in.byte();
                const auto body = in.take(head % 64);
                const OutboundFrame item{
                    Bytes(body.begin(), body.end()), static_cast<std::uint8_t>(head >> 7), {}};
                if (sched.enqueue_outbound(item, now)) end_pass();
                break;
            }
            case 2: {  // time passes: every due timer fires, earliest first
                now += static_cast<std::uint64_t>(in.byte()) * in.byte() * 4;
                for (;;) {
                    std::optional<std::uint64_t> at;
                    int which = -1;
                    const std::optional<std::uint64_t> d[] = {
                        sched.tx_deadline(), sched.gate_deadline(), sched.ready_deadline()};
                    for (int i = 0; i < 3; ++i)
                        if (d[i] && *d[i] <= now && (!at || *d[i] < *at)) at = d[i], which = i;
                    if (!at || ended) break;
                    if (which == 0) sched.on_tx_timer(now);
                    if (which == 1) sched.on_gate_timer(now);
                    if (which == 2) sched.on_ready_wait_timer(now);
                    end_pass();
                }
                break;
            }
            case 3:
                replies.heartbeat_sent();
                break;
        }
        check(sched.queue().size() <= kSendQueueMax);
        check(sched.accounting().size() <= kAccountingMax);
        check(stats.tx_dropped_frames >= stats.tx_stale_count);
    }
    flush_queue_on_exit("ermo0", stats, sched.queue(), ended.value_or("outgoing_closed"));
    check(sched.queue().empty());
    return 0;
}
