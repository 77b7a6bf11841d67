// The driver loop on virtual time: a real node core on the loop clock's manual time, the
// loop's channels with the senders kept by the test, and an io_context the test polls on its
// own thread, so every turn runs when the test says and no case waits for real time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "std/src/driver/event_loop.hpp"
#include "std/tests/iface_fixture.hpp"
#include "std/tests/node_core_fixture.hpp"

namespace vorlane_std::test {

// Records every tick and lets a test answer on_tick and on_event.
struct ProbeProcessor final : driver::CoreProcessor {
    std::vector<std::uint64_t>* ticks = nullptr;
    std::function<vorlane_core::NodeOutput(std::uint64_t)> tick_output;
    std::function<vorlane_core::NodeOutput(const driver::NodeEvent&)> event_output;
    // The wake the loop hands over.
    driver::ProcessorWake wake;

    void on_attach(driver::ProcessorWake w) override { wake = std::move(w); }

    vorlane_core::NodeOutput on_event(driver::StdNodeCore&, const driver::NodeEvent& e) override {
        return event_output ? event_output(e) : vorlane_core::NodeOutput{};
    }
    vorlane_core::NodeOutput on_tick(driver::StdNodeCore&, std::uint64_t now_ms) override {
        if (ticks) ticks->push_back(now_ms);
        return tick_output ? tick_output(now_ms) : vorlane_core::NodeOutput{};
    }
};

// A 40-byte frame of `fill` bytes to send on interface `id`.
inline vorlane_core::OutboundAction send_on(vorlane_core::InterfaceId id, std::uint8_t fill) {
    return vorlane_core::transmit::SendOnInterface{id, vorlane_core::Bytes(40, fill), {}};
}

struct LoopHarness {
    std::shared_ptr<driver::ManualLoopClock> clock = std::make_shared<driver::ManualLoopClock>();
    driver::SharedNodeCore node{make_node_core(clock->manual()).release()};
    driver::LoopChannels channels = driver::make_loop_channels();
    std::shared_ptr<driver::Completions> completions = std::make_shared<driver::Completions>();
    std::shared_ptr<driver::StatisticsRegistry> statistics =
        std::make_shared<driver::StatisticsRegistry>();
    std::deque<Iface> ifaces;
    std::vector<std::uint64_t> ticks;
    // Storage writes handed to the "blocking pool", run when the test says.
    std::vector<driver::BlockingJob> jobs;
    asio::io_context io;
    std::shared_ptr<driver::LoopCompletion> completion;

    // The inputs of a loop on this harness; `processor` records the ticks.
    driver::LoopInputs inputs(bool with_processor = true) {
        driver::LoopInputs in;
        in.node = node;
        for (auto& f : ifaces)
            driver::push_interface_handle(in.interfaces, std::move(f.handle));
        in.statistics = statistics;
        in.completions = completions;
        in.receivers = std::move(channels.receivers);
        in.clock = clock;
        in.start_watchdog = [](const driver::SharedNodeCore&) {
            return std::make_shared<driver::WatchdogState>();
        };
        in.spawn_blocking = [this](driver::BlockingJob job) { jobs.push_back(std::move(job)); };
        in.branch_seed = 7;
        if (with_processor) {
            auto p = std::make_unique<ProbeProcessor>();
            p->ticks = &ticks;
            probe = p.get();
            in.processor = std::move(p);
        }
        return in;
    }
    Iface& add_iface(vorlane_core::InterfaceId id, std::size_t capacity = 8) {
        return ifaces.emplace_back(make_iface(id, std::nullopt, capacity));
    }

    void start(driver::LoopInputs in) {
        completion = driver::spawn_event_loop(io.get_executor(), std::move(in));
        settle();
    }
    void start() { start(inputs()); }
    // Runs every turn that is ready now.
    void settle() {
        io.restart();
        io.poll();
        if (!ended_at && completion && completion->ended()) ended_at = now_ms();
    }
    std::uint64_t now_ms() const { return clock->now_ms(); }
    // Moves virtual time to `until_ms`, stopping at each wake-up the loop asked for.
    void run_until(std::uint64_t until_ms) {
        settle();
        while (!completion->ended()) {
            const auto wake = clock->next_wake_ms();
            if (!wake || *wake > until_ms) break;
            clock->advance_to_next_wake();
            settle();
        }
        if (now_ms() < until_ms) clock->advance_ms(until_ms - now_ms());
        settle();
    }
    void advance(std::uint64_t ms) { run_until(now_ms() + ms); }
    // Shuts the loop down and runs virtual time until it has ended (at most `bound_ms`).
    void stop(std::uint64_t bound_ms = 10'000) {
        channels.senders.shutdown.send(true);
        run_until(now_ms() + bound_ms);
    }

    ProbeProcessor* probe = nullptr;
    // Virtual time at which the loop was first seen ended.
    std::optional<std::uint64_t> ended_at;
};

}  // namespace vorlane_std::test
