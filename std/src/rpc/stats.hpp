// The interface statistics of the RPC channel and the figures derived from the same sources:
// one dictionary with a dictionary per interface and the node-wide totals, the lowest usable
// interface bitrate, and the wall-clock anchor of the node clock.
//
// The caller holds the node-core lock; the statistics registry and then the interface
// registry are taken here, in that order, and a record's rate lock only briefly inside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/node/node.hpp"
#include "std/src/driver/interface_list.hpp"
#include "std/src/rpc/value.hpp"

namespace vorlane_std::rpc {

using SteadyInstant = std::chrono::steady_clock::time_point;

// Unix seconds of `since_epoch - elapsed`; 0.0 when the wall clock reads earlier than the
// time elapsed (a clock set back before the node started cannot give a negative anchor).
double wall_time_anchor(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds since_epoch);
// The Unix time of `start` by the system clock now: the anchor of node-clock times.
double instant_wall_time(SteadyInstant start);

// "UDPInterface", "TCPClientInterface", … by kind, and for kinds 0 and 11 by the name.
std::string interface_type_name(std::uint8_t kind, std::string_view name);

// The text between the first "[" and the first "]" when the "[" comes first, else the name.
std::string short_interface_name(std::string_view name);

// The received and transmitted rates, under the record's rate lock.
std::pair<double, double> read_interface_rates(interfaces::InterfaceStats& record);

// A radio interface's own figures, as its statistics record holds them.
struct RadioSnapshot {
    std::optional<double> last_snr = {};
    double airtime_short = 0;
    double airtime_long = 0;
    double channel_load_short = 0;
    double channel_load_long = 0;
    std::optional<std::int16_t> noise_floor = {};
    std::optional<std::int16_t> cpu_temp = {};
    std::optional<std::int16_t> last_rssi = {};
    // 0: no battery; 1 discharging, 2 charging, 3 charged.
    std::uint8_t battery_state = 0;
    std::uint8_t battery_percent = 0;
};

// The RPC's view of an Ermo's shared radio status.
RadioSnapshot radio_snapshot(const interfaces::ermo::ErmoRadioStatus& status);

// One interface as the statistics reply lists it: the transport's row (a registry-only
// interface fills in its own figures in its place) and what the host adds to it.
struct InterfaceEntry {
    // The name shown is the registry's when the interface has a description there.
    vorlane_core::InterfaceStatsRow row;
    std::optional<std::uint64_t> clients;
    std::optional<std::uint64_t> peers;
    std::optional<std::uint64_t> ifac_size;
    std::string short_name;
    std::string type;
    std::optional<std::string> parent_name;
    // Radio interfaces only.
    std::optional<RadioSnapshot> radio;
    // 0 for the distinguished interface, listed first.
    std::uint8_t sort_group = 1;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    double rx_rate = 0;
    double tx_rate = 0;
    std::uint64_t tx_queue_drops = 0;
    std::uint64_t tx_drop_bytes = 0;
    std::uint64_t tx_queue_dedup = 0;
    std::uint64_t tx_stale_drops = 0;
    std::uint64_t tx_unaccounted = 0;
    // The bitrate shown: the row's recorded one, else its timing's, else a default by name.
    std::uint64_t bitrate = 0;
    bool status = true;
};

// The node's interfaces and totals: the reply to GetInterfaceStats and to the remote
// management status request. Never fails.
RpcValue interface_stats(const vorlane_core::NodeCore& core, SteadyInstant start,
                         driver::StatisticsRegistry& statistics,
                         driver::InterfaceRegistry& interfaces, std::uint64_t counter_total);
// One interface's dictionary.
RpcValue interface_row(const InterfaceEntry& entry, double anchor);

// The smallest positive bitrate among the interfaces that are not known to be offline and the
// registry-only interfaces; none when no figure is above 0.
std::optional<std::int64_t> compute_lowest_interface_bitrate(const vorlane_core::NodeCore& core,
                                                             driver::StatisticsRegistry& statistics,
                                                             driver::InterfaceRegistry& interfaces);

}  // namespace vorlane_std::rpc
