// One Ermo session: the life of one opened and configured port. The task reads and de-frames
// the modem's stream, hands received packets to the driver, answers the modem's reports,
// sends a heartbeat, transmits the driver's packets under the transmit scheduling, and ends
// at the first fatal event with a named reason (logged, and carried by the drop event of any
// frames still queued). It always hands back the outbound receiver it was given, so frames
// the driver queued meanwhile survive into the next session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/src/ermo/timing.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/ermo/scheduler.hpp"
#include "std/src/interfaces/ermo/timings.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/serial_port.hpp"

namespace vorlane_std::interfaces::ermo {

struct SessionInputs {
    // The port; its executor must be the session's (one thread or a strand).
    ByteStream* port = nullptr;
    channel::Sender<Bytes> inbound;
    channel::Receiver<OutboundFrame> outbound;
    std::shared_ptr<InterfaceStats> stats;
    // The interface name is radio.name.
    SchedulerSettings radio;
    ErmoJitterState jitter;
    bool test_drop_direct_ingress = false;
    ErmoTimings timings;
    // The spread of each hold and the starting source of each wait.
    std::function<std::uint32_t()> random;
};

asio::awaitable<channel::Receiver<OutboundFrame>> run_session(SessionInputs in);

}  // namespace vorlane_std::interfaces::ermo
