// A multi-port Ermo: one modem carrying several radios (vports), each an interface of its own
// with its own handle, channels and statistics, all served by one device task that owns the
// port. Each vport's outbound frames reach the device task through a forwarder that tags them
// with the vport's place in the list; the device task supervises the port like a single-port
// Ermo (open, configure, run, 5 s pause) and ends once the driver has let go of every vport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/ermo/configure.hpp"
#include "std/src/interfaces/ermo/timings.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/reconnect.hpp"
#include "std/src/interfaces/serial_port.hpp"

namespace vorlane_std::interfaces::ermo {

// One sub-interface of a multi-port section.
struct ErmoVportSettings {
    std::string name;
    InterfaceId interface_id = 0;
    std::optional<std::uint16_t> st_airtime_lock;
    std::optional<std::uint16_t> lt_airtime_lock;
    std::uint32_t frequency = 0;
    std::uint32_t bandwidth = 0;
    bool txpower_is_default = false;
    bool outgoing = true;
    std::uint8_t vport = 0;
    std::int8_t txpower = 0;
    std::uint8_t spreading_factor = 0;
    std::uint8_t coding_rate = 0;
};

struct ErmoMultiSettings {
    std::string name;
    std::string port;
    std::vector<ErmoVportSettings> vports;
    // Of each vport's two frame channels; at least 1.
    std::size_t channel_capacity = 64;
    std::optional<channel::Sender<InterfaceId>> reconnected_notice;
    bool flow_control = false;

    // Test seams, as for a single-port Ermo; null: steady clock, secure random, the serial
    // device at `port`.
    ErmoTimings timings{};
    std::shared_ptr<ReconnectClock> clock;
    std::function<std::uint32_t()> random;
    PortOpener opener;
};

// An outbound frame of one vport, tagged with the vport's place in the list.
struct VportFrame {
    OutboundFrame frame;
    std::size_t position = 0;
};

// The shared channel's capacity: room for two full vport channels.
constexpr std::size_t multi_shared_capacity(std::size_t channel_capacity) {
    return 2 * (channel_capacity == 0 ? 1 : channel_capacity);
}

// One handle per vport, in order (online and ready from the start, kind Ermo, MTU 508), and
// the forwarders and the device task started on `executor` (one thread or a strand).
std::vector<InterfaceHandle> spawn_ermo_multi(const asio::any_io_executor& executor,
                                              ErmoMultiSettings settings);

// Passes each frame of one vport on to the device task, tagged, waiting for room; ends when
// either channel closes.
asio::awaitable<void> ermo_vport_forwarder(channel::Receiver<OutboundFrame> vport,
                                           channel::Sender<VportFrame> shared,
                                           std::size_t position);

struct ErmoMultiTaskInputs {
    std::string name;
    PortOpener opener;
    std::vector<ErmoVportConfig> vports;
    channel::Receiver<VportFrame> merged;
    std::optional<channel::Sender<InterfaceId>> reconnected_notice;
    bool flow_control = false;
    ErmoTimings timings{};
    std::shared_ptr<ReconnectClock> clock;
    std::function<std::uint32_t()> random;
};

// The device task: attempts every 5 s until every vport's inbound channel is closed or the
// merged outbound stream has ended.
asio::awaitable<void> ermo_multi_task(ErmoMultiTaskInputs in);

// One connected period over an opened and configured port: the run's end reason, or none when
// no vport was (or is) left to serve.
asio::awaitable<std::optional<std::string_view>> ermo_multi_io(
    ByteStream& port, const std::string& name, std::vector<ErmoVportConfig>& vports,
    channel::Receiver<VportFrame>& merged, bool flow_control,
    std::function<std::uint32_t()> random);

}  // namespace vorlane_std::interfaces::ermo
