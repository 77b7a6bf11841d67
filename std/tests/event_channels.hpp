// An event sender over two small channels whose receiving ends the test holds.
#pragma once

#include <cstddef>
#include <utility>

#include "std/src/driver/event_sender.hpp"

namespace vorlane_std::test {

struct EventChannels {
    channel::Receiver<driver::NodeEvent> control_rx;
    channel::Receiver<driver::NodeEvent> data_rx;
    driver::EventSender sender;

    static EventChannels make(std::size_t control_cap, std::size_t data_cap) {
        auto [ctx, crx] = channel::bounded<driver::NodeEvent>(control_cap);
        auto [dtx, drx] = channel::bounded<driver::NodeEvent>(data_cap);
        driver::EventSender s(std::move(ctx), std::move(dtx), control_cap);
        return EventChannels{std::move(crx), std::move(drx), std::move(s)};
    }
};

}  // namespace vorlane_std::test
