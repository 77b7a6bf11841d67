// An Ermo session's two I/O-free halves, the reply table and the transmit scheduling, driven
// the way the session drives them: arbitrary modem bytes, outbound packets, writes that
// succeed or fail, and a clock that moves by arbitrary steps with every due timer fired. The
// queue never holds more than 64 frames, the accounting never more than 8 records, only whole
// frames and ready queries are written, and a session that ends leaves nothing queued.
// Alongside, the multi-port traffic core takes the same kinds of input for three vports: only
// known vports receive, its queue stays within 64, and its end drains it.
#include <cstdint>
#include <optional>

#include "core/src/ermo/commands.hpp"
#include "core/src/framing/kiss.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/script_reader.hpp"
#include "std/src/interfaces/ermo/multi_io.hpp"
#include "std/src/interfaces/ermo/replies.hpp"
#include "std/src/interfaces/ermo/scheduler.hpp"

using namespace vorlane_std::interfaces;
using namespace vorlane_std::interfaces::ermo;
using fuzz::check;
using vorlane_core::Bytes;
using vorlane_core::fuzzing::ScriptReader;

// Every choice below comes from the script, one byte at a time, so the same input always replays
// the same session, timers and write outcomes included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScriptReader in{vorlane_core::ByteView(data, size)};
    InterfaceStats stats;
    // One profile byte sets several things: bit 0 the bandwidth, bits 1 to 3 the spreading factor
    // (5 to 12), bits 4 and 5 the coding rate (5 to 8), bit 5 the replies flag, bit 6 ready flow
    // control for both sessions and bit 7 the slot choice. For example, 0x53 gives 125000,
    // spreading factor 6, coding rate 6, flow control on, replies flag off and slot 0.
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
    // Only the slot length comes from the script; the fixed rng seed keeps the jitter draws
    // reproducible.
    vorlane_core::ermo::ErmoJitterState jitter{.slot_ms = in.byte(),
                                               .remaining_ms = 0,
                                               .rng = 0x9E3779B9u,
                                               .redraw = true,
                                               .fresh = false};
    std::uint32_t draws = 0;
    // The scheduler and the multi-port core share one counter, so each draw advances it by the
    // same constant for whichever of them asks, and their draws interleave.
    TxScheduler sched(settings, stats, jitter, [&] { return draws += 0x9E3779B9u; });
    // The replies, the scheduler and the accounting all update the same stats, which is why the
    // tx_dropped check below can compare its counters.
    ErmoReplies replies("ermo0", stats, sched, (profile & 0x20) != 0);
    vorlane_core::framing::KissDecoder decoder(vorlane_core::ermo::kErmoMtu);
    // Built once so every write can be compared with the exact ready query.
    const Bytes query = vorlane_core::ermo::ready_query_frame();
    std::uint64_t now = 0;
    std::optional<std::string_view> ended;

    // The three vports differ in position, spreading factor (7, 9, 11) and the last field (0, 3,
    // 6), and only the third gets false for its flag.
    std::vector<ErmoVportConfig> vports;
    for (std::uint8_t i = 0; i < 3; ++i) {
        auto [tx, rx] = vorlane_std::channel::bounded<Bytes>(1);
        vports.push_back(
            {"v", std::move(tx), std::make_shared<InterfaceStats>(), i,
             ErmoRadioConfig{
                 {}, {}, 868'100'000, 125'000, false, 14, static_cast<std::uint8_t>(7 + i * 2), 5},
             i != 2, static_cast<std::uint8_t>(i * 3)});
    }
    ErmoMultiIo multi("dev", vports, {false, false, false}, (profile & 0x40) != 0,
                      [&] { return draws += 0x9E3779B9u; });
    vorlane_core::framing::KissDecoder multi_decoder(vorlane_core::ermo::kErmoMtu);
    std::optional<std::string_view> multi_ended;
    bool multi_gone = false;
    // This mirrors end_pass for the multi-port core: drain the writes, close the pass, then drain
    // what the pass queued.
    auto multi_pass = [&] {
        auto pump_multi = [&] {
            while (const Bytes* w = multi.next_write()) {
                // A multi-port write is either the ready query or a frame of at least 6 bytes
                // whose second byte is 0x1F.
                check(*w == query || (w->size() >= 6 && (*w)[1] == 0x1F));
                const std::uint8_t outcome = in.byte();
                // Outcome byte 0xEE or 0xEF fails the write, with 0xEF passing true as the first
                // argument. The returned reason ends that session, so pumping stops at once.
                if (outcome == 0xEE || outcome == 0xEF) {
                    multi_ended = multi.write_failed(outcome == 0xEF, "injected");
                    return;
                }
                multi.write_done(now);
            }
        };
        pump_multi();
        if (multi_ended) return;
        // end_of_pass can queue new writes, so a second pump follows it.
        multi.end_of_pass(now);
        pump_multi();
    };

    // Carries out the scheduler's writes, failing one when the script says so.
    auto pump = [&] {
        while (const Bytes* w = sched.next_write()) {
            // A write is either the ready query or a whole KISS data frame: FEND, command 0x00,
            // then data up to a closing FEND.
            check(*w == query ||
                  (w->size() >= 3 && (*w)[0] == 0xC0 && (*w)[1] == 0x00 && w->back() == 0xC0));
            const std::uint8_t outcome = in.byte();
            if (outcome == 0xEE || outcome == 0xEF) {
                ended = sched.write_failed(outcome == 0xEF, "injected");
                return;
            }
            // The second time handed to write_done is one thousand clock units after now.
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
        switch (in.byte() % 6) {
            case 0: {  // modem bytes
                // Each chunk is at most 255 bytes, so a frame may arrive split across several
                // actions.
                for (const auto& frame : decoder.push(in.take(in.byte()))) {
                    const auto outcome = replies.on_frame(frame, now, now + 1'000);
                    if (outcome.kind == ErmoReplies::Outcome::Kind::End) {
                        // Frames after an End in the same chunk are not handed to the replies.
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
                // The low six bits of head give the body length and the top bit gives the second
                // field. For example, 0xC5 takes 5 bytes with that field set to 1.
                const std::uint8_t head = in.byte();
                const auto body = in.take(head % 64);
                const OutboundFrame item{
                    Bytes(body.begin(), body.end()), static_cast<std::uint8_t>(head >> 7), {}};
                if (sched.enqueue_outbound(item, now)) end_pass();
                break;
            }
            case 2: {  // time passes: every due timer fires, earliest first
                // The clock moves by the product of two bytes times 4: 10 and 20 give 800, and the
                // largest step is 260100.
                now += static_cast<std::uint64_t>(in.byte()) * in.byte() * 4;
                // Deadlines are read again after each firing, because end_pass can set new ones.
                // On a tie the lower index wins, since the comparison is strict.
                for (;;) {
                    std::optional<std::uint64_t> at;
                    int which = -1;
                    const std::optional<std::uint64_t> d[] = {
                        sched.tx_deadline(), sched.gate_deadline(), sched.ready_deadline()};
                    for (int i = 0; i < 3; ++i)
                        if (d[i] && *d[i] <= now && (!at || *d[i] < *at)) at = d[i], which = i;
                    // A write that fails inside end_pass sets ended, and no further timers fire
                    // after it.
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
            case 4: {  // bytes from a multi-port device
                // An ended or deregistered multi-port core consumes no script bytes here, so the
                // next byte is read as the next action.
                if (multi_ended || multi_gone) break;
                for (const auto& frame : multi_decoder.push(in.take(in.byte()))) {
                    auto outcome = multi.on_frame(frame);
                    if (outcome.kind == ErmoMultiIo::Outcome::Kind::End) {
                        multi_ended = outcome.reason;
                        break;
                    }
                    if (outcome.kind != ErmoMultiIo::Outcome::Kind::Deliver) continue;
                    check(outcome.position < vports.size());
                    check(outcome.packet == frame.data);
                    // The driver sometimes turns out to be gone.
                    if ((in.byte() & 0x0F) == 0 && multi.deregister(outcome.position)) {
                        multi_gone = true;
                        break;
                    }
                }
                if (!multi_ended && !multi_gone) multi_pass();
                break;
            }
            case 5: {  // a multi-port outbound frame, or its timers
                if (multi_ended || multi_gone) break;
                const std::uint8_t head = in.byte();
                // An odd head sends a body of head % 64 bytes to vport head % 3. For example, 0x25
                // sends 37 bytes to vport 1.
                if (head & 1) {
                    const auto body = in.take(head % 64);
                    if (multi.on_outbound(head % 3, {Bytes(body.begin(), body.end()), 0, {}}, now))
                        multi_pass();
                } else {
                    // An even head fires each multi-port timer that is already due, once, and then
                    // runs a pass.
                    if (multi.hold_deadline() && *multi.hold_deadline() <= now)
                        multi.on_hold_timer();
                    if (multi.ready_deadline() && *multi.ready_deadline() <= now)
                        multi.on_ready_timer(now);
                    multi_pass();
                }
                break;
            }
        }
        check(multi.queue().size() <= kMultiQueueMax);
        // Frames the accounting hands back go in past the bound: at most one per record.
        check(sched.queue().size() <= kSendQueueMax + kAccountingMax);
        check(sched.accounting().size() <= kAccountingMax);
        check(stats.tx_dropped_frames >= stats.tx_stale_count);
    }
    // A session still running ends with the reason "outgoing_closed", and either way flushing must
    // empty the queue.
    flush_queue_on_exit("ermo0", stats, sched.queue(), ended.value_or("outgoing_closed"));
    check(sched.queue().empty());
    if (!multi_gone) multi.flush_on_exit(multi_ended.value_or("outgoing_closed"));
    check(multi_gone || multi.queue().empty());
    return 0;
}
