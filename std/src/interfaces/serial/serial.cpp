/*
 * Runs one serial board interface from start to end. spawn_serial fills the empty test seams,
 * builds the handle (with an airtime budget priced at the configured radio settings when there are
 * any) and spawns serial_task. serial_task repeats one session after another: it tries stty
 * low_latency, opens the port, brings the radio up and reprices the shared budget at the profile
 * the board reports, queries duty hold, and runs the port loop until it returns. A refused
 * bring-up ends the task for good. A lost port or a failed open leads to a wait and a reopen,
 * unless the driver has let go of its channels.
 */
#include "std/src/interfaces/serial/serial.hpp"

#include <algorithm>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/ermo/radio.hpp"
#include "core/src/framing/hdlc.hpp"
#include "core/src/log.hpp"
#include "core/src/utf8.hpp"
#include "std/src/interfaces/serial/port_loop.hpp"
#include "std/src/interfaces/task_log.hpp"
#include "std/src/platform_io_error.hpp"
#include "std/src/process.hpp"

namespace vorlane_std::interfaces::serial {

namespace board = vorlane_core::board;

namespace {

// Everything serial_task owns for the interface's life; stats and airtime are the same shared
// objects the returned handle holds.
struct Task {
    SerialSettings settings;
    channel::Sender<Bytes> inbound;
    channel::Receiver<OutboundFrame> outbound;
    std::shared_ptr<InterfaceStats> stats;
    SharedAirtimeBudget airtime;
};

// Empty or all-whitespace input gives an empty string; "  bad\n" gives "bad".
std::string trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return std::string(s.substr(first, last - first + 1));
}

// Prefers the exit code, then the signal, and falls back to the raw wait status when neither is
// set.
std::string exit_text(const process::ExitStatus& status) {
    if (const auto code = status.code()) return fmt::format("exit status: {}", *code);
    if (const auto signal = status.signal()) return fmt::format("signal: {}", *signal);
    return fmt::format("wait status: {}", status.wait_status);
}

// Re-prices the budget at the profile the board runs; the credit is left as it is.
void reprice(RadioAirtimeBudget& budget, const RadioConfig& profile) {
    // Builds a throwaway budget only for its derived pricing fields; copying them one by one
    // instead of assigning `fresh` keeps the rest of `budget`, so a new pricing field must be
    // added here too.
    const auto fresh = RadioAirtimeBudget::for_profile(
        profile.bandwidth, profile.spreading_factor, profile.coding_rate, profile.preamble_symbols);
    budget.bandwidth_hz = fresh.bandwidth_hz;
    budget.spreading_factor = fresh.spreading_factor;
    budget.coding_rate = fresh.coding_rate;
    budget.preamble_symbols = fresh.preamble_symbols;
    budget.floor_ms = fresh.floor_ms;
    budget.cap_ms = fresh.cap_ms;
    budget.full_frame_len = fresh.full_frame_len;
}

// Write-only: nothing here waits for the reply. A write failure skips the flush, and neither
// failure ends the session.
asio::awaitable<void> send_duty_hold_query(ByteStream& port, std::string_view name) {
    Bytes frame;
    vorlane_core::framing::hdlc_encode_into(board::query_frame(), frame);
    if (const std::error_code ec = co_await write_all(port, frame)) {
        VORLANE_LOG(kSerialTarget, Warn, "Serial {}: duty-hold query write failed: {}", name,
                    ec.message());
        co_return;
    }
    if (const std::error_code ec = co_await flush(port))
        VORLANE_LOG(kSerialTarget, Warn, "Serial {}: duty-hold query flush failed: {}", name,
                    ec.message());
}

// The driver has gone: it dropped the inbound receiver or the outbound sender.
bool driver_gone(const Task& t) {
    return t.inbound.is_closed() || t.outbound.is_closed();
}

asio::awaitable<void> serial_task(Task t) {
    SerialSettings& s = t.settings;
    // Warns once per run of stty failures; a success re-arms the warning for the next failure.
    bool low_latency_warned = false;
    // Tells a reopen from the first open, so the reconnect notice is offered only on reopens.
    bool opened_before = false;
    for (;;) {
        if (auto failed = co_await set_low_latency(s.port, s.stty_program)) {
            if (!low_latency_warned)
                VORLANE_LOG(kSerialTarget, Warn,
                            "Serial interface {}: could not set low_latency on {}: {} — expect "
                            "degraded HDLC framing on USB CDC-ACM",
                            s.name, s.port, *failed);
            low_latency_warned = true;
        } else {
            low_latency_warned = false;
        }

        // A failed open is not fatal: control falls through to the driver check and the reconnect
        // wait.
        auto opened = co_await s.opener();
        if (!opened) {
            VORLANE_LOG(kSerialTarget, Warn, "Serial interface {}: open {} failed: {}", s.name,
                        s.port, opened.error());
        } else {
            ByteStream& port = **opened;
            VORLANE_LOG(kSerialTarget, Info, "Serial interface {} online on {}", s.name, s.port);
            // Set before bring-up, so the refused-bring-up path must clear it again before ending
            // the task.
            t.stats->online.store(true, std::memory_order_release);
            if (s.radio) {
                const RadioConfig requested = requested_profile(*s.radio);
                const BringupOutcome outcome =
                    co_await radio_bringup(port, s.name, requested, s.timings);
                auto verdict = format_bringup(outcome, requested, s.name);
                // No reconnect after this: the task returns and the interface stays down.
                if (!verdict) {
                    VORLANE_LOG(kSerialTarget, Error, "{}", verdict.error());
                    t.stats->online.store(false, std::memory_order_release);
                    co_return;
                }
                if (verdict->warning) VORLANE_LOG(kSerialTarget, Warn, "{}", *verdict->warning);
                if (t.airtime) {
                    // Repriced under the lock, so anyone pricing airtime afterwards uses the
                    // profile the board actually runs.
                    auto budget = sync_ext::lock_or_recover(*t.airtime);
                    reprice(*budget, verdict->profile);
                }
            }
            // Offered without waiting: a full or closed channel drops the notice.
            if (opened_before && s.reconnected_notice)
                (void)s.reconnected_notice->try_send(InterfaceId{s.interface_id});
            opened_before = true;
            co_await send_duty_hold_query(port, s.name);

            LoopInputs in;
            in.port = &port;
            in.name = s.name;
            in.inbound = &t.inbound;
            in.outbound = &t.outbound;
            in.stats = t.stats.get();
            in.test_drop_direct_ingress = s.test_drop_direct_ingress;
            in.timings = s.timings;
            in.random = s.random;
            // The test seam's channel if one was given, else the process-wide channel.
            in.firmware = s.firmware ? &*s.firmware : &firmware_requests();
            co_await serial_port_loop(std::move(in));
            // Destroys the stream so the device is released before the next open attempt.
            opened->reset();

            // exchange clears the flag and reports a release only if a hold was in force, so a
            // downed interface does not leave a DUTY_HOLD standing; lt_ms is 0 here.
            if (t.stats->tx_gate_held.exchange(false, std::memory_order_acq_rel))
                emit_duty_hold(s.name, false, 0, "iface_down");
            t.stats->online.store(false, std::memory_order_release);
            // A session the driver ended by letting go lost no port and is not reconnected.
            if (!driver_gone(t))
                VORLANE_LOG(kSerialTarget, Warn, "Serial interface {}: port lost, will reconnect",
                            s.name);
        }
        // Reached after both a failed open and an ended session.
        if (driver_gone(t)) {
            VORLANE_LOG(kSerialTarget, Debug, "Serial interface {}: event loop shut down", s.name);
            co_return;
        }
        VORLANE_LOG(kSerialTarget, Info, "Serial interface {}: reconnecting in {}s", s.name,
                    std::chrono::duration_cast<std::chrono::seconds>(s.timings.reconnect).count());
        co_await s.clock->sleep(s.timings.reconnect);
    }
}

}  // namespace

// Copies the configured values; duty_cycle_limit goes into airtime_limit, and the remaining fields
// are fixed: flag2 false, word1 and word3 0, has_tail true.
RadioConfig requested_profile(const SerialRadioSettings& radio) {
    RadioConfig c;
    c.frequency = radio.frequency;
    c.bandwidth = radio.bandwidth;
    c.spreading_factor = radio.spreading_factor;
    c.coding_rate = radio.coding_rate;
    c.tx_power = radio.tx_power;
    c.preamble_symbols = radio.preamble_symbols;
    c.csma_enabled = radio.csma_enabled;
    c.flag2 = false;
    c.word1 = 0;
    c.airtime_limit = radio.duty_cycle_limit;
    c.word3 = 0;
    c.has_tail = true;
    return c;
}

std::string format_wait(std::chrono::milliseconds wait) {
    // Negative waits clamp to 0, which prints "0ms".
    const auto ms = std::max<std::int64_t>(wait.count(), 0);
    if (ms < 1000) return fmt::format("{}ms", ms);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    std::string frac = fmt::format("{:03}", ms % 1000);
    // Strips trailing zeros from the three-digit fraction: 3500 gives "500", then "5", so "3.5s";
    // 1050 gives "050", then "05", so "1.05s". The case ms % 1000 == 0 was handled above, so at
    // least one digit is always left.
    frac.erase(frac.find_last_not_of('0') + 1);
    return fmt::format("{}.{}s", ms / 1000, frac);
}

// Only stderr is piped. It is read to EOF before waiting on the child, so its text can go into the
// failure message.
asio::awaitable<std::optional<std::string>> set_low_latency(std::string path, std::string program) {
    const auto executor = co_await asio::this_coro::executor;
    process::Command c;
    c.program = program;
    c.args = {"-F", path, "low_latency"};
    c.stdin_mode = process::Stdio::Null;
    c.stdout_mode = process::Stdio::Null;
    c.stderr_mode = process::Stdio::Piped;
    c.kill_on_drop = true;
    auto child = process::spawn_supervised(std::move(c), executor);
    if (!child) co_return fmt::format("stty not runnable: {}", to_string(child.error()));
    std::string err;
    if (child->stderr_pipe) {
        std::error_code ec;
        // A read error is ignored through `ec`; whatever was read is still used in the message.
        co_await asio::async_read(*child->stderr_pipe, asio::dynamic_buffer(err),
                                  asio::redirect_error(asio::use_awaitable, ec));
    }
    auto status = co_await child->wait();
    if (!status) co_return fmt::format("stty not runnable: {}", to_string(status.error()));
    if (status->success()) co_return std::nullopt;
    co_return fmt::format("stty exited with {}: {}", exit_text(*status),
                          trim(vorlane_core::utf8_lossy(err)));
}

// Fills only the seams that are empty, so test-supplied ones are left as they are.
void fill_line_seams(const asio::any_io_executor& executor, const std::string& port,
                     const interfaces::SerialSettings& line, PortOpener& opener,
                     std::shared_ptr<ReconnectClock>& clock,
                     std::function<std::uint32_t()>& random) {
    if (!clock) clock = steady_reconnect_clock();
    if (!random) {
        // The engine sits behind a shared_ptr, so every copy of `random` draws from one engine,
        // seeded once from random_device.
        random = [engine = std::make_shared<std::minstd_rand>(std::random_device{}())] {
            return static_cast<std::uint32_t>((*engine)());
        };
    }
    if (!opener) {
        opener =
            [executor, path = port,
             line]() -> asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> {
            co_return open_serial_port(executor, path, line);
        };
    }
}

InterfaceHandle spawn_serial(const asio::any_io_executor& executor, SerialSettings settings) {
    fill_line_seams(executor, settings.port,
                    {settings.speed, settings.databits, settings.parity, settings.stopbits},
                    settings.opener, settings.clock, settings.random);
    auto [handle, in_tx, out_rx] = make_interface_handle({.name = settings.name,
                                                          .interface_id = settings.interface_id,
                                                          .kind = InterfaceKind::Serial,
                                                          .hw_mtu = kSerialHwMtu,
                                                          .capacity = settings.channel_capacity,
                                                          .ready = true,
                                                          .online = false});
    if (settings.radio) {
        const auto& r = *settings.radio;
        // Priced at the configured settings until a bring-up reprices it at what the board
        // reports.
        handle.airtime = std::make_shared<sync_ext::TrackedMutex<RadioAirtimeBudget>>(
            RadioAirtimeBudget::for_profile(r.bandwidth, r.spreading_factor, r.coding_rate,
                                            r.preamble_symbols));
    }
    Task t{std::move(settings), std::move(in_tx), std::move(out_rx), handle.stats, handle.airtime};
    // The task is not awaited; if it fails, the failure is only logged under the serial target.
    asio::co_spawn(executor, serial_task(std::move(t)),
                   task_failure_logger(vorlane_core::log::target(kSerialTarget), "serial task"));
    return std::move(handle);
}

}  // namespace vorlane_std::interfaces::serial
