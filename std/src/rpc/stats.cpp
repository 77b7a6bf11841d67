/*
 * Builds the reply to the interface-statistics request and finds the lowest usable interface
 * bitrate, both from the same three sources: the transport's per-interface rows, the statistics
 * records and the interface registry. interface_stats makes one InterfaceEntry per transport row,
 * filled from the registry description and the statistics record. Connections whose description
 * names a parent are summed into that parent's Aggregate. A second pass turns each registry-only
 * description into an entry of its own, built from its own figures plus that aggregate. The
 * entries are then sorted, turned into dictionaries by interface_row, and wrapped with node-wide
 * totals and fixed placeholder keys.
 */
#include "std/src/rpc/stats.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <tuple>
#include <utility>
#include <vector>

#include "core/src/crypto/sha256.hpp"
#include "std/src/rpc/reply_values.hpp"

namespace vorlane_std::rpc {

using vorlane_core::InterfaceId;

namespace {

using namespace reply;

template <class T>
RpcValue opt_int(const std::optional<T>& v) {
    // An absent value becomes None; a present one is sent through U, as an unsigned integer.
    return v ? U(*v) : RpcValue::none();
}
RpcValue name_hash(std::string_view name) {
    // The hash is the 32-byte SHA-256 of the name's bytes, so two interfaces shown under the same
    // name get the same hash.
    const auto digest = vorlane_core::crypto::sha256(vorlane_core::as_bytes(name));
    return RpcValue::bytes(vorlane_core::ByteView(digest.data(), digest.size()));
}
// Whole seconds of the node clock, or 0 for never: an Int 0, else a Float time.
RpcValue burst_time(std::uint64_t seconds, double anchor) {
    // Example: anchor 1000.25 and seconds 30 give Float 1030.25, while seconds 0 gives Int 0, not
    // Float 0.0.
    return seconds == 0 ? I(0) : F(anchor + static_cast<double>(seconds));
}

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
}

// The parent's share of its accepted connections.
struct Aggregate {
    std::uint64_t count = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    double rx_rate = 0;
    double tx_rate = 0;
    // Indexed 0 to 3 as incoming announce, outgoing announce, incoming path-request and outgoing
    // path-request frequency, matching how interface_stats fills and reads them.
    std::array<double, 4> frequencies{};
};

}  // namespace

double wall_time_anchor(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds since_epoch) {
    // A negative wall clock is clamped to zero, so the difference below is at most zero and the
    // result is 0.0.
    if (since_epoch < std::chrono::nanoseconds::zero()) since_epoch = {};
    const auto difference = since_epoch - elapsed;
    if (difference < std::chrono::nanoseconds::zero()) return 0.0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(difference);
    // Whole seconds and the leftover nanoseconds are converted separately; e.g. 5,250,000,000 ns
    // gives 5 + 0.25 = 5.25.
    const auto nanos = difference - seconds;
    return static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9;
}

double instant_wall_time(SteadyInstant start) {
    // The steady and system clocks are read one after the other; wall time now minus time elapsed
    // since start gives the wall time of start.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return wall_time_anchor(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                            std::chrono::duration_cast<std::chrono::nanoseconds>(now));
}

std::string interface_type_name(std::uint8_t kind, std::string_view name) {
    static constexpr std::array<std::string_view, 11> kByKind = {
        "",
        "UDPInterface",
        "I2PInterface",
        "SerialInterface",
        "ErmoInterface",
        "KISSInterface",
        "LocalClientInterface",
        "PipeInterface",
        "ByteChannelInterface",
        "AutoInterface",
        "BLEInterface",
    };
    // Computed once because both the kind 0 branch and the name fallback for unknown kinds use it.
    const bool tcp_server = starts_with_any(name, {"tcp_server", "TCPServer"});
    // Kind 0 only tells server from client by name; any other kind 0 name, such as "udp0", becomes
    // TCPClientInterface.
    if (kind == 0) return tcp_server ? "TCPServerInterface" : "TCPClientInterface";
    // Kinds 1 to 10 index the table directly, e.g. kind 5 gives "KISSInterface"; index 0 is never
    // reached here because kind 0 returned above.
    if (kind < kByKind.size()) return std::string(kByKind[kind]);
    // For kinds 11 and above, prefixes are tried in this order and the first match wins; e.g. kind
    // 12 named "udp0" gives UDPInterface, and a name matching nothing gives "Interface".
    if (starts_with_any(name, {"AutoInterface", "auto/"})) return "AutoInterface";
    if (starts_with_any(name, {"tcp_client", "TCPClient"})) return "TCPClientInterface";
    if (tcp_server) return "TCPServerInterface";
    if (starts_with_any(name, {"udp", "UDP"})) return "UDPInterface";
    if (starts_with_any(name, {"local", "Local"})) return "LocalClientInterface";
    return "Interface";
}

std::string short_interface_name(std::string_view name) {
    // Examples: "TCPInterface[gw]" gives "gw", "x[]" gives an empty string, and "a]b[c" keeps the
    // whole name because its "]" comes before its "[".
    const auto open = name.find('[');
    const auto close = name.find(']');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
        return std::string(name.substr(open + 1, close - open - 1));
    return std::string(name);
}

RadioSnapshot radio_snapshot(const interfaces::ermo::ErmoRadioStatus& status) {
    // Renames the status fields for the reply: snr, temperature, rssi and battery_level become
    // last_snr, cpu_temp, last_rssi and battery_percent.
    return RadioSnapshot{.last_snr = status.snr,
                         .airtime_short = status.airtime_short,
                         .airtime_long = status.airtime_long,
                         .channel_load_short = status.channel_load_short,
                         .channel_load_long = status.channel_load_long,
                         .noise_floor = status.noise_floor,
                         .cpu_temp = status.temperature,
                         .last_rssi = status.rssi,
                         .battery_state = status.battery_state,
                         .battery_percent = status.battery_level};
}

std::pair<double, double> read_interface_rates(interfaces::InterfaceStats& record) {
    // Both rates are read under one lock, so the pair comes from the same update.
    auto rates = sync_ext::lock_or_recover(record.rates);
    return {rates->rx_bps, rates->tx_bps};
}

RpcValue interface_row(const InterfaceEntry& e, double anchor) {
    const vorlane_core::InterfaceStatsRow& row = e.row;
    // Entries are gathered in any order and RpcValue::dict sorts them by key, so the order written
    // here does not set the reply's key order. The tx_queue_drops counter is sent twice, under
    // "tx_queue_drops" and "txdrp".
    RpcValue::Entries d = {
        {S("name"), S(row.name)},
        {S("short_name"), S(e.short_name)},
        {S("hash"), name_hash(row.name)},
        {S("type"), S(e.type)},
        {S("rxb"), U(e.rx_bytes)},
        {S("txb"), U(e.tx_bytes)},
        {S("rxs"), F(e.rx_rate)},
        {S("txs"), F(e.tx_rate)},
        {S("tx_queue_drops"), U(e.tx_queue_drops)},
        {S("tx_queue_dedup"), U(e.tx_queue_dedup)},
        {S("tx_stale_drops"), U(e.tx_stale_drops)},
        {S("tx_unaccounted"), U(e.tx_unaccounted)},
        {S("mtu"), opt_int(row.hw_mtu)},
        {S("txdrp"), U(e.tx_queue_drops)},
        {S("txdrb"), U(e.tx_drop_bytes)},
        {S("txstalled"), RpcValue::boolean(false)},
        {S("txbuffered"), I(0)},
    };
    // These keys are always present with fixed values: integer 0 here, Float 0.0 in the next loop.
    for (std::string_view k : {"arxb", "atxb", "arxc", "atxc", "prxb", "ptxb", "prxc", "ptxc"})
        d.emplace_back(S(k), I(0));
    for (std::string_view k : {"arxs", "atxs", "prxs", "ptxs"})
        d.emplace_back(S(k), F(0.0));
    // Fixed placeholders (None, 0) are mixed with the row's live figures; the placeholders never
    // change with the interface.
    const RpcValue::Entries rest = {
        {S("burst_count"), RpcValue::none()},
        {S("pr_burst_count"), RpcValue::none()},
        {S("gravity"), I(0)},
        {S("announces_to_internal"), RpcValue::none()},
        {S("protocol_violations"), I(0)},
        {S("ifac_violations"), I(0)},
        {S("packet_filter_hits"), I(0)},
        {S("autoconnect_source"), RpcValue::none()},
        {S("status"), RpcValue::boolean(e.status)},
        {S("mode"), I(row.mode)},
        {S("bitrate"), U(e.bitrate)},
        {S("clients"), opt_int(e.clients)},
        {S("peers"), opt_int(e.peers)},
        {S("incoming_announce_frequency"), F(row.incoming_announce_frequency)},
        {S("outgoing_announce_frequency"), F(row.outgoing_announce_frequency)},
        {S("incoming_pr_frequency"), F(row.incoming_pr_frequency)},
        {S("outgoing_pr_frequency"), F(row.outgoing_pr_frequency)},
        {S("announce_rate_target"), opt_int(row.announce_rate.announce_rate_target)},
        {S("announce_rate_penalty"), opt_int(row.announce_rate.announce_rate_penalty)},
        {S("announce_rate_grace"), opt_int(row.announce_rate.announce_rate_grace)},
        {S("burst_active"), RpcValue::boolean(row.burst_active)},
        {S("burst_activated"), burst_time(row.burst_activated, anchor)},
        {S("pr_burst_active"), RpcValue::boolean(row.pr_burst_active)},
        {S("pr_burst_activated"), burst_time(row.pr_burst_activated, anchor)},
        {S("held_announces"), U(row.held_announces)},
        {S("announce_queue"), RpcValue::none()},
        {S("ifac_signature"), RpcValue::none()},
        {S("ifac_size"), opt_int(e.ifac_size)},
        {S("ifac_netname"), RpcValue::none()},
    };
    d.insert(d.end(), rest.begin(), rest.end());
    // interface_stats sets parent_name only when the parent is a registry-only interface, so
    // ordinary connections carry no parent keys.
    if (e.parent_name) {
        d.emplace_back(S("parent_interface_name"), S(*e.parent_name));
        d.emplace_back(S("parent_interface_hash"), name_hash(*e.parent_name));
    }
    // The radio keys appear only for entries whose statistics record gave a radio snapshot.
    if (const auto& r = e.radio) {
        d.emplace_back(S("airtime_short"), F(r->airtime_short));
        d.emplace_back(S("airtime_long"), F(r->airtime_long));
        d.emplace_back(S("channel_load_short"), F(r->channel_load_short));
        d.emplace_back(S("channel_load_long"), F(r->channel_load_long));
        // The signed 16-bit readings go out through I, so negative values such as a noise floor
        // keep their sign, unlike opt_int's U.
        auto signed_or_none = [](const std::optional<std::int16_t>& v) {
            return v ? I(*v) : RpcValue::none();
        };
        d.emplace_back(S("noise_floor"), signed_or_none(r->noise_floor));
        d.emplace_back(S("cpu_temp"), signed_or_none(r->cpu_temp));
        static constexpr std::array<std::string_view, 3> kBatteryStates = {"discharging",
                                                                           "charging", "charged"};
        // States 1 to 3 map to the table, e.g. 2 gives "charging"; state 0 or anything above 3
        // leaves out both battery keys, the percent included.
        if (r->battery_state >= 1 && r->battery_state <= kBatteryStates.size()) {
            d.emplace_back(S("battery_state"), S(kBatteryStates[r->battery_state - 1]));
            d.emplace_back(S("battery_percent"), I(r->battery_percent));
        }
        // RSSI and SNR are each optional and added independently.
        if (r->last_rssi) d.emplace_back(S("last_rssi"), I(*r->last_rssi));
        if (r->last_snr) d.emplace_back(S("last_snr"), F(*r->last_snr));
    }
    // Each timing figure present is divided by 1000 before sending, e.g. jitter_max 2500 gives
    // 2.5.
    if (const auto& t = row.timing) {
        if (t->jitter_max)
            d.emplace_back(S("tx_jitter_max"), F(static_cast<double>(*t->jitter_max) / 1000));
        if (t->hold_spread_max)
            d.emplace_back(S("tx_hold_spread_max"),
                           F(static_cast<double>(*t->hold_spread_max) / 1000));
        if (t->acquisition) {
            d.emplace_back(S("tx_acquisition_max"),
                           F(static_cast<double>(t->acquisition->max) / 1000));
            // The frame-slot count is added only when acquisition data exists and has a slot
            // count.
            if (t->acquisition->frame_slots)
                d.emplace_back(S("tx_acquisition_frame_slots"), U(*t->acquisition->frame_slots));
        }
    }
    return RpcValue::dict(std::move(d));
}

RpcValue interface_stats(const vorlane_core::NodeCore& core, SteadyInstant start,
                         driver::StatisticsRegistry& statistics,
                         driver::InterfaceRegistry& interfaces, std::uint64_t counter_total) {
    // The transport rows are taken before the registry locks; the caller already holds the
    // node-core lock.
    const auto rows = core.transport.interface_stats_rows(core.now_ms());
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    // elapsed later feeds transport_uptime and anchor converts burst times; both are measured from
    // start but read separately.
    const double anchor = instant_wall_time(start);

    // The statistics registry is locked before the interface registry, the same order
    // compute_lowest_interface_bitrate uses.
    auto stats = sync_ext::lock_or_recover(statistics);
    const auto& ifac = core.transport.ifac_settings;
    auto registry = sync_ext::lock_or_recover(interfaces);

    std::vector<InterfaceEntry> entries;
    // One entry per row plus at most one per registry description, so this bounds the vector's
    // final size.
    entries.reserve(rows.size() + registry->size());
    std::map<InterfaceId, Aggregate> aggregates;
    std::uint64_t rxb = 0;
    std::uint64_t txb = 0;
    double rxs = 0;
    double txs = 0;
    // A distinguished description sorts into group 0 and so is listed first; a missing description
    // counts as group 1.
    auto group_of = [](const driver::InterfaceDescription* d) -> std::uint8_t {
        return d && d->distinguished ? 0 : 1;
    };

    for (const auto& row : rows) {
        InterfaceEntry e;
        e.row = row;
        const driver::InterfaceDescription* desc = nullptr;
        if (auto it = registry->find(row.id); it != registry->end()) desc = &it->second;
        // A registry description overrides the transport's name, short name and type. The hash in
        // interface_row is taken from this overriding name.
        if (desc) {
            e.row.name = desc->name;
            e.short_name = desc->short_name;
            e.type = desc->type_name;
        } else {
            e.short_name = short_interface_name(row.name);
            e.type = interface_type_name(row.kind, row.name);
        }
        // With no record, or a null one, the counters and rates stay 0, status stays true and no
        // radio data is attached.
        if (auto it = stats->find(row.id); it != stats->end() && it->second) {
            auto& r = *it->second;
            e.rx_bytes = r.rx_bytes.load(std::memory_order_relaxed);
            e.tx_bytes = r.tx_bytes.load(std::memory_order_relaxed);
            e.tx_queue_drops = r.tx_dropped_frames.load(std::memory_order_relaxed);
            e.tx_drop_bytes = r.tx_dropped_bytes.load(std::memory_order_relaxed);
            e.tx_queue_dedup = r.tx_dedup_count.load(std::memory_order_relaxed);
            e.tx_stale_drops = r.tx_stale_count.load(std::memory_order_relaxed);
            e.tx_unaccounted = r.tx_unaccounted_count.load(std::memory_order_relaxed);
            std::tie(e.rx_rate, e.tx_rate) = read_interface_rates(r);
            e.status = r.online.load(std::memory_order_acquire);
            if (auto radio = interfaces::ermo::ErmoRadioStatus::snapshot(r.radio_status))
                e.radio = radio_snapshot(*radio);
        }
        // Local clients are still listed but left out of the node-wide totals.
        if (!row.local_client) {
            rxb += e.rx_bytes;
            txb += e.tx_bytes;
            rxs += e.rx_rate;
            txs += e.tx_rate;
        }
        if (desc && desc->parent) {
            // operator[] creates a zeroed aggregate for the first connection of a parent. The
            // connection still counts toward the node totals above as well.
            Aggregate& a = aggregates[*desc->parent];
            a.count += 1;
            a.rx_bytes += e.rx_bytes;
            a.tx_bytes += e.tx_bytes;
            a.rx_rate += e.rx_rate;
            a.tx_rate += e.tx_rate;
            a.frequencies[0] += row.incoming_announce_frequency;
            a.frequencies[1] += row.outgoing_announce_frequency;
            a.frequencies[2] += row.incoming_pr_frequency;
            a.frequencies[3] += row.outgoing_pr_frequency;
            // A parent without a registry-only record leaves the connection without a
            // parent name: there is no name to show.
            if (auto p = registry->find(*desc->parent);
                p != registry->end() && p->second.registry_only)
                e.parent_name = p->second.name;
        }
        // Example: a row with neither a bitrate nor timing, named "LocalFoo" in the transport row
        // (not the registry name), gets 1,000,000,000; any other name gets 10,000,000.
        if (row.bitrate)
            e.bitrate = *row.bitrate;
        else if (row.timing)
            e.bitrate = row.timing->bitrate;
        else
            e.bitrate = row.name.starts_with("Local") ? 1'000'000'000 : 10'000'000;
        // Only an interface whose transport name is exactly "AutoInterface" reports counter_total
        // as its peers.
        if (row.name == "AutoInterface") e.peers = counter_total;
        // The stored IFAC size is multiplied by 8, e.g. 16 gives 128; registry-only entries below
        // take own.ifac_size as it stands.
        if (auto it = ifac.find(row.id); it != ifac.end()) e.ifac_size = it->second.ifac_size * 8;
        e.sort_group = group_of(desc);
        entries.push_back(std::move(e));
    }

    // This runs after every row has been seen, so each parent's aggregate is complete.
    // Descriptions that are not registry-only are skipped here; they appear only through their
    // transport rows.
    for (const auto& [id, desc] : *registry) {
        if (!desc.registry_only) continue;
        const driver::RegistryOnlyFigures& own = *desc.registry_only;
        // A registry-only interface with no connections gets a zeroed aggregate, so it reports 0
        // clients rather than None.
        const Aggregate a = aggregates.contains(id) ? aggregates[id] : Aggregate{};
        InterfaceEntry e;
        e.row.id = id;
        e.row.name = desc.name;
        e.row.hw_mtu = own.mtu;
        e.row.announce_rate = own.announce_rate;
        e.row.incoming_announce_frequency = a.frequencies[0];
        e.row.outgoing_announce_frequency = a.frequencies[1];
        e.row.incoming_pr_frequency = a.frequencies[2];
        e.row.outgoing_pr_frequency = a.frequencies[3];
        e.row.mode = own.mode;
        e.short_name = desc.short_name;
        e.type = desc.type_name;
        e.clients = a.count;
        e.ifac_size = own.ifac_size;
        // Byte counts combine the interface's own totals with its connections'; the rates come
        // only from the connections.
        e.rx_bytes = desc.rx_bytes + a.rx_bytes;
        e.tx_bytes = desc.tx_bytes + a.tx_bytes;
        e.rx_rate = a.rx_rate;
        e.tx_rate = a.tx_rate;
        e.bitrate = own.bitrate;
        e.sort_group = group_of(&desc);
        entries.push_back(std::move(e));
    }

    // Ordered by group, then id, then the order built: a stable sort done by hand, since the
    // library's stable sort trips a deprecation inside the standard headers under clang.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, {}, [&](std::size_t i) {
        // The index as the last key breaks ties, e.g. two group 1 entries with id 7 built at
        // positions 2 and 5 stay in that order.
        return std::tuple(entries[i].sort_group, entries[i].row.id, i);
    });
    RpcValue::Items list;
    list.reserve(entries.size());
    // The result is a list, not a dict, so this sorted order is kept in the reply.
    for (std::size_t i : order)
        list.push_back(interface_row(entries[i], anchor));

    // The node-wide totals are those summed in the first pass; rss and the loops below add fixed
    // None, integer 0 and Float 0.0 placeholders.
    RpcValue::Entries reply = {
        {S("interfaces"), RpcValue::list(std::move(list))},
        {S("rxb"), U(rxb)},
        {S("txb"), U(txb)},
        {S("rxs"), F(rxs)},
        {S("txs"), F(txs)},
        {S("rss"), RpcValue::none()},
    };
    for (std::string_view k : {"arxb", "atxb"})
        reply.emplace_back(S(k), I(0));
    for (std::string_view k : {"arxs", "atxs", "arxf", "atxf"})
        reply.emplace_back(S(k), F(0.0));
    for (std::string_view k : {"prxb", "ptxb"})
        reply.emplace_back(S(k), I(0));
    for (std::string_view k : {"prxs", "ptxs", "prxf", "ptxf"})
        reply.emplace_back(S(k), F(0.0));
    for (std::string_view k : {"rxpps", "txpps", "rxqt", "rxqd", "rxqa", "rxqp", "rxqil", "rxqtd",
                               "rxqdd", "rxqad", "rxqpd", "rxqild"})
        reply.emplace_back(S(k), I(0));
    for (std::string_view k :
         {"tqpressure", "dqpressure", "aqpressure", "pqpressure", "ilqpressure"})
        reply.emplace_back(S(k), F(0.0));
    reply.emplace_back(S("txq"), RpcValue::none());
    // The transport keys appear only when transport is enabled in the config.
    if (core.transport.config.transport_enabled) {
        const auto& id = core.transport.identity.hash();
        reply.emplace_back(S("transport_id"), RpcValue::bytes(id.view()));
        // Uptime is split into whole seconds and remainder as in wall_time_anchor, e.g.
        // 90,500,000,000 ns gives 90.5.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
        reply.emplace_back(S("transport_uptime"),
                           F(static_cast<double>(secs.count()) +
                             static_cast<double>((elapsed - secs).count()) / 1e9));
        reply.emplace_back(S("probe_responder"),
                           core.probe_destination ? RpcValue::bytes(core.probe_destination->view())
                                                  : RpcValue::none());
        reply.emplace_back(S("network_id"), RpcValue::none());
    }
    return RpcValue::dict(std::move(reply));
}

std::optional<std::int64_t> compute_lowest_interface_bitrate(
    const vorlane_core::NodeCore& core, driver::StatisticsRegistry& statistics,
    driver::InterfaceRegistry& interfaces) {
    std::optional<std::int64_t> lowest;
    // Zero and negative figures are ignored. Example: candidates 0, 9600 and 115200 give 9600, and
    // if all are 0 the result stays empty.
    auto consider = [&](std::int64_t v) {
        if (v > 0 && (!lowest || v < *lowest)) lowest = v;
    };
    // The same lock order as interface_stats: statistics first, then interfaces.
    auto stats = sync_ext::lock_or_recover(statistics);
    auto registry = sync_ext::lock_or_recover(interfaces);
    for (const auto& row : core.transport.interface_name_rows()) {
        // An interface is skipped only when a record exists and reports offline; a missing or null
        // record counts as online.
        if (auto it = stats->find(row.id);
            it != stats->end() && it->second && !it->second->online.load(std::memory_order_acquire))
            continue;
        // Tries the row's bitrate, then its second bitrate, then a default chosen by the type
        // name's prefix, not the row name as in interface_stats.
        if (row.bitrate) {
            consider(*row.bitrate);
        } else if (row.second_bitrate) {
            consider(*row.second_bitrate);
        } else {
            auto it = registry->find(row.id);
            // The registry's type name is used when there is a description, else one derived from
            // kind and name.
            const std::string type = it != registry->end()
                                         ? it->second.type_name
                                         : interface_type_name(row.kind, row.name);
            consider(type.size() >= 5 && type.starts_with("Local") ? 1'000'000'000 : 10'000'000);
        }
    }
    // Registry-only bitrates are considered whatever the online state of any record, after a cast
    // to signed 64 bits.
    for (const auto& [id, desc] : *registry)
        if (desc.registry_only) consider(static_cast<std::int64_t>(desc.registry_only->bitrate));
    return lowest;
}

}  // namespace vorlane_std::rpc
