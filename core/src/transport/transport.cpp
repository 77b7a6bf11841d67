/*
 * Builds the transport, derives the wall-clock seconds it stamps on outgoing data, and keeps drop
 * accounting and interface naming for logs. wall_clock_secs prefers the system clock, then an
 * anchor learned from announces, then a fixed epoch, and caps the result; check_wall_clock wraps
 * it with a single warning. record_drop counts a drop, queues a PacketDropped event and writes a
 * PKT_DROP record. Interface names come from registered names first and from names of departed
 * interfaces second, with a numeric fallback.
 */
#include "core/src/transport/transport.hpp"

#include "core/src/destination.hpp"
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/flow_util.hpp"

namespace vorlane_core {

namespace {
// No identity is involved, so every node derives the same hash for the same aspects.
DestinationHash plain_destination(std::initializer_list<std::string_view> aspects) {
    return destination_hash_from_name(name_hash("vozurerezozu", aspects));
}

}  // namespace

// tunnels reads storage, and tunnel_replays reads tunnels. This works only because members
// initialise in declaration order and storage and tunnels are declared before them.
Transport::Transport(TransportConfig config_in, Clock clock_in, Storage storage_in,
                     Identity identity_in)
    : config(config_in),
      identity(std::move(identity_in)),
      storage(std::move(storage_in)),
      clock(std::move(clock_in)),
      path_request_destination(plain_destination({"path", "request"})),
      tunnel_synthesize_destination(plain_destination({"tunnel", "synthesize"})),
      tunnels(storage.capacities().path_table, storage.capacities().path_table),
      tunnel_replays(tunnels.capacity()),
      displaced_announces(storage.capacities().announce_table) {}

std::uint64_t Transport::check_wall_clock(std::uint64_t now) {
    // The flag is set only once an implausible reading is seen, so one warning is given in total.
    // A missing reading sets nothing, and a later call can still warn.
    if (!wall_clock_warning_given) {
        auto reading = clock.wall_secs();
        if (reading && (*reading < kPlausibleWallMin || *reading > kPlausibleWallMax)) {
            wall_clock_warning_given = true;
            VORLANE_LOG(kTransportTarget, Warn,
                        "This node's wall clock is implausible (dead RTC, restored snapshot, or "
                        "missing NTP?). Announces carry it verbatim and will degrade this node's "
                        "entries in peers' path tables until the system clock is fixed "
                        "wall_unix_secs={}",
                        *reading);
        }
    }
    return wall_clock_secs(now);
}

std::uint64_t Transport::wall_clock_secs(std::uint64_t now) const {
    std::uint64_t result;
    if (auto reading = clock.wall_secs()) {
        result = *reading;
    } else if (wall_clock_anchor) {
        // Anchor time plus whole seconds elapsed since it was taken. For example, unix_secs
        // 2,000,000,000, clock_ms 10,000 and now 70,500 give 2,000,000,060. If now is before
        // clock_ms, the saturating subtraction gives 0 rather than wrapping.
        result =
            sat_add(wall_clock_anchor->unix_secs, sat_sub(now, wall_clock_anchor->clock_ms) / 1000);
    } else {
        // With no reading and no anchor, the clock time is counted from kPlausibleWallMin, so now
        // 5,000 ms gives kPlausibleWallMin + 5.
        result = now / 1000 + kPlausibleWallMin;
    }
    return std::min(result, kMaxEmissionTime);
}

bool Transport::packet_logging_enabled() {
    // The target is looked up once, on the first call; later calls only ask whether its events are
    // enabled.
    static log::Target& pkt = log::target(kPktTarget);
    return pkt.events_enabled();
}

void Transport::count_drop(DropReason reason) {
    counters.total_drops += 1;
    // The per-reason slot is indexed by the enum's numeric value; total_drops counts every reason.
    counters.drops[static_cast<std::size_t>(reason)] += 1;
}

void Transport::record_drop(const std::optional<Hash32>& packet_hash, const Packet& packet,
                            InterfaceId interface, DropReason reason) {
    count_drop(reason);
    transport_event::PacketDropped ev;
    ev.destination = packet.destination_hash;
    ev.interface = interface;
    ev.hops = packet.hops;
    ev.reason = reason;
    // The event always goes out; ph is filled only when the caller has a hash.
    if (packet_hash) ev.ph = packet_ph(*packet_hash);
    events.emplace_back(ev);
    if (packet_hash) {
        log_packet_drop(*packet_hash, packet, interface, reason);
    } else {
        // Without a hash, the record carries "local" in place of the hash.
        VORLANE_EVENT(kPktTarget, "PKT_DROP", log::kv("ph", "local"),
                      log::kv("dst", packet.destination_hash.hex()),
                      log::kv("type", debug_string(packet.packet_type)),
                      log::kv("hops", packet.hops),
                      log::kv("iface_in", iface_event_name(interface)),
                      log::kv("reason", drop_keyword(reason)));
    }
}

void Transport::log_packet_drop(const Hash32& packet_hash, const Packet& packet,
                                InterfaceId interface, DropReason reason) const {
    VORLANE_EVENT(kPktTarget, "PKT_DROP", log::kv("ph", flow::ph_hex(packet_ph(packet_hash))),
                  log::kv("dst", packet.destination_hash.hex()),
                  log::kv("type", debug_string(packet.packet_type)), log::kv("hops", packet.hops),
                  log::kv("iface_in", iface_event_name(interface)),
                  log::kv("reason", drop_keyword(reason)));
}

const std::string* Transport::printed_interface_name(InterfaceId id) const {
    auto it = interface_names.find(id);
    // Live registered names win; otherwise the departed names are searched, and null means neither
    // has the id.
    return it != interface_names.end() ? &it->second : departed_interface_names.find(id);
}

std::string Transport::iface_log_name(InterfaceId id) const {
    const std::string* name = printed_interface_name(id);
    // Id 7 with no name gives "iface:7" here, but a bare "7" from iface_event_name.
    return name ? *name : fmt::format("iface:{}", id);
}

std::string Transport::iface_event_name(InterfaceId id) const {
    const std::string* name = printed_interface_name(id);
    return name ? *name : fmt::format("{}", id);
}

}  // namespace vorlane_core
