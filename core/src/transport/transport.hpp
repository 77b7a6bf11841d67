// The routing state of one node and every operation on it. The transport does no input or
// output and owns no thread: the node core calls into it with the node-core lock held and
// afterwards takes its two queues, the events (what happened) and the transmit actions
// (packets for the driver to put on interfaces).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/errors.hpp"
#include "core/src/identity.hpp"
#include "core/src/ifac.hpp"
#include "core/src/packet.hpp"
#include "core/src/storage.hpp"
#include "core/src/transport/clock.hpp"
#include "core/src/transport/local_destinations.hpp"
#include "core/src/transport/tunnels.hpp"
#include "core/src/transport/types.hpp"
#include "core/src/transport/views.hpp"

namespace vorlane_core {

// Wall-clock readings outside this window are implausible (a dead RTC, an old snapshot).
inline constexpr std::uint64_t kPlausibleWallMin = 1'791'397'216;
inline constexpr std::uint64_t kPlausibleWallMax = 7'258'118'400;

class Transport {
public:
    Transport(TransportConfig config, Clock clock, Storage storage, Identity identity);

    // ---- clock -----------------------------------------------------------------------------
    std::uint64_t now_ms() const { return clock.now_ms(); }
    // Unix seconds for announce emission times and request timestamps: the system clock, else
    // the anchor learned from announces, else a fixed epoch; at most 2^40 - 1.
    std::uint64_t wall_clock_secs(std::uint64_t now_ms) const;
    // wall_clock_secs, warning once when the system clock is implausible.
    std::uint64_t check_wall_clock(std::uint64_t now_ms);

    // ---- output queues ---------------------------------------------------------------------
    std::vector<TransportEvent> take_events() { return std::exchange(events, {}); }
    std::vector<TransmitAction> take_transmit() { return std::exchange(transmit_queue, {}); }

    // ---- drop accounting -------------------------------------------------------------------
    // Counts, notifies (PacketDropped) and records (PKT_DROP).
    void record_drop(const std::optional<Hash32>& packet_hash, const Packet& packet,
                     InterfaceId interface, DropReason reason);
    // PKT_DROP alone, when packet-level logging is on.
    void log_packet_drop(const Hash32& packet_hash, const Packet& packet, InterfaceId interface,
                         DropReason reason) const;
    void count_drop(DropReason reason);

    // ---- interface records -----------------------------------------------------------------
    void register_interface(InterfaceId id, std::string name);
    void set_interface_kind(InterfaceId id, std::uint8_t kind);
    void set_interface_mode(InterfaceId id, std::uint8_t mode);
    void set_interface_duty_hold(InterfaceId id, bool held);
    void set_interface_bitrate(InterfaceId id, std::uint32_t bits_per_second);
    void remove_interface_bitrate(InterfaceId id);
    void set_interface_ingress_control(InterfaceId id, bool on);
    void set_interface_egress_control(InterfaceId id, bool on);
    void set_interface_record(InterfaceId id, IfacSettings settings);
    // Removes the access code. As the last step of an interface going down it also retires
    // the interface: it leaves the registered interfaces, and its name is kept only for
    // printing.
    void remove_interface_record(InterfaceId id);
    void purge_interface_tables(InterfaceId id);
    // The last steps of an interface going down, after its paths, links, reverse entries and
    // tunnels: every per-interface entry of the transport goes, and the interface leaves the
    // registered interfaces (its name is kept only for printing).
    void retire_interface(InterfaceId id);
    // Forgets the answers awaited for path requests that came in on the interface.
    void drop_path_request_waits(InterfaceId id);
    void void_tunnels_on_interface(InterfaceId id);
    std::vector<DestinationHash> remove_paths_via_peer(InterfaceId id, const TransportId& peer);

    // The recorded mode, Full when none.
    std::uint8_t interface_mode(InterfaceId id) const;
    // The registered name, or the name the interface had before it went down.
    const std::string* printed_interface_name(InterfaceId id) const;
    // The registered name, else "iface:{id}" (log messages).
    std::string iface_log_name(InterfaceId id) const;
    // The registered name, else the bare number (event-log records).
    std::string iface_event_name(InterfaceId id) const;

    // ---- sending ---------------------------------------------------------------------------
    void send_on_interface(InterfaceId id, Bytes data, std::optional<std::uint64_t> log_hash,
                           std::optional<TransportId> via_peer);
    TransportSendResult send_raw_on_interface(InterfaceId id, ByteView data,
                                              std::optional<std::uint64_t> log_hash,
                                              std::optional<TransportId> via_peer);
    // Every interface, with the announce rules of interface modes and duty hold; the packet
    // also enters the duplicate filter so its echoes are dropped.
    void broadcast(ByteView data);
    void queue_broadcast(Bytes data, std::optional<InterfaceId> except,
                         std::optional<TransportId> via_peer, std::vector<InterfaceId> skip,
                         std::optional<std::uint64_t> log_hash);
    // The first 8 bytes of the packet hash, only when packet-level logging is enabled.
    std::optional<std::uint64_t> packet_log_hash(ByteView data) const;
    bool announce_allowed_on_interface(InterfaceId id, const DestinationHash& destination,
                                       bool local) const;
    std::vector<InterfaceId> announce_skip_interfaces(const DestinationHash& destination,
                                                      bool local) const;

    // Whether packet-level records (PKT_RX, PKT_TX, …) are wanted: each costs a SHA-256.
    static bool packet_logging_enabled();

    // ---- tunnels ---------------------------------------------------------------------------
    // Sends a signed synthesis on an interface that has an interface hash; the tunnel id when
    // one was sent, none when the interface has no hash or the identity cannot sign.
    std::expected<std::optional<TunnelId>, TransportSendError> synthesize_tunnel(
        InterfaceId id, const Hash16& random_hash);
    // A synthesis received on `interface`: binds the tunnel there and puts its stored paths
    // back into the path table. Anything malformed, badly signed or replayed changes nothing.
    void receive_tunnel_synthesize(const Packet& packet, InterfaceId interface);
    // At most once a minute: drops expired tunnels and stale stored paths.
    void expire_tunnels();

    // ---- announce timing -------------------------------------------------------------------
    // The base of the announce retransmission window: 500 ms, widened to three times the
    // largest announce-timing value.
    std::uint64_t announce_window_base() const;
    // A slot in [0, window) that is the same every time for one node, announce and salt, and
    // differs between nodes; 0 for an empty window.
    std::uint64_t rebroadcast_jitter(const DestinationHash& destination, ByteView raw,
                                     std::uint8_t salt, std::uint64_t window) const;

    // ---- outbound scheduler ----------------------------------------------------------------
    // The periodic pass over the announce table: drops finished entries, holds paced ones,
    // sends the due ones (to one interface, through the airtime caps, or as a broadcast) and
    // reschedules each sent entry.
    void process_announce_table(std::uint64_t now);
    // The range of the jitter added to the 5 s retry delay after `retries` transmissions.
    std::uint64_t announce_retry_window(std::uint8_t retries) const;

    // ---- table maintenance -----------------------------------------------------------------
    // At most every 5 s: prunes the discovery state and re-sends pending discovery path
    // requests that came in on Access Point, Roaming or Gateway interfaces.
    void maintain(RandomSource& rng);
    // The earliest clock time at which the transport needs another call; none when idle.
    std::optional<std::uint64_t> next_deadline() const;
    // Schedules one retransmission of an announce the node just broadcast for itself.
    void retry_own_announces(const DestinationHash& destination, ByteView raw);

    // ---- periodic jobs ---------------------------------------------------------------------
    // The housekeeping pass at the start of every node tick: expiries, the announce table,
    // airtime-queue releases, cache culls and the periodic summaries.
    void run_jobs();

    // ---- management views ------------------------------------------------------------------
    // Read-only row lists for the management service, in ascending key order; they and the
    // edits below append no events and write no log records.
    std::vector<PathTableRow> path_table_rows() const;
    std::vector<ReverseTableRow> reverse_table_rows() const;
    std::vector<LinkTableRow> link_table_rows() const;
    std::vector<AnnounceTableRow> announce_table_rows() const;
    std::vector<AnnounceCacheRow> announce_cache_rows() const;
    std::vector<TunnelRow> tunnel_rows() const;
    std::vector<InterfaceRow> interface_name_rows() const;
    std::vector<InterfaceStatsRow> interface_stats_rows(std::uint64_t now) const;
    std::optional<PathEntry> path_entry(const DestinationHash& destination) const;
    std::optional<std::string> interface_name(InterfaceId id) const;
    // Removes every path whose next hop is `via`; gives how many.
    std::size_t drop_all_via(const TransportId& via);
    // Marks in use, or touches, every cached destination announced by the identity; true
    // when at least one was.
    bool mark_identity_destinations(const IdentityHash& owner);
    bool touch_identity_destinations(const IdentityHash& owner);

    // ---- announce rate limiting -------------------------------------------------------------
    // True when rebroadcasts of the destination's announce are blocked.
    bool check_announce_rate(InterfaceId id, const DestinationHash& destination, std::uint64_t now);

    // ---- blackholed identities --------------------------------------------------------------
    // False when the identity was already listed (the entry stays as it was).
    bool blackhole_identity(const IdentityHash& identity, std::optional<double> until,
                            std::optional<std::string> reason);
    bool unblackhole_identity(const IdentityHash& identity);
    // Sweeps lapsed entries at most once a minute; gives the number removed.
    std::size_t expire_blackholes(double wall_now);
    // The identity of the destination's cached announce, when it unpacks and parses.
    std::optional<IdentityHash> cached_announce_identity(const DestinationHash& destination) const;

    // ---- path-request rate limits -----------------------------------------------------------
    bool path_request_ingress_limited(InterfaceId id);
    bool path_request_egress_limited(InterfaceId id);
    std::vector<InterfaceId> egress_limited_interfaces(InterfaceId excluded);
    void note_path_request_sent(InterfaceId id);
    void note_path_request_broadcast(std::optional<InterfaceId> excluded,
                                     std::span<const InterfaceId> excluded_list);
    void note_announce_sent(InterfaceId id);
    // The ingress record of an interface, made with registration time now when missing.
    IngressRecord& ingress_record(InterfaceId id);

    // ---- inbound dispatch --------------------------------------------------------------------
    // The one entry of every received frame. `packet_hash` is the caller's slot: a hash of
    // exactly these bytes when the caller computed one; filled when the hash is computed for
    // the packet log, cleared when an access code is removed. Only undecodable bytes fail.
    TransportSendResult handle_inbound(InterfaceId id, ByteView frame,
                                       std::optional<Hash32>& packet_hash, bool signature_verified);
    // Frames received on one interface, in order: the same outputs, events and counters as
    // one handle_inbound call per frame with no packet hash and no verified signature. Each
    // frame's hash is taken a few frames ahead of its dispatch and the table memory the
    // dispatch reads first is requested then, so the memory waits of consecutive frames
    // overlap. `results` is empty, or as long as `frames` and receives each frame's result.
    void handle_inbound_batch(InterfaceId id, std::span<const ByteView> frames,
                              std::span<TransportSendResult> results = {});
    // The same two entries for frames whose buffers the caller hands over. A frame forwarded
    // with a header of its own length (the usual relay step, which only counts the hop and
    // names the next one) is rewritten and sent in its buffer instead of a copy, and that
    // buffer is left empty; every other buffer is left as it was.
    TransportSendResult handle_inbound_owned(InterfaceId id, Bytes& frame,
                                             std::optional<Hash32>& packet_hash,
                                             bool signature_verified);
    void handle_inbound_batch_owned(InterfaceId id, std::span<Bytes> frames,
                                    std::span<TransportSendResult> results = {});
    // Both batched entries: `Frames` is a span of views or of handed-over buffers.
    template <class Frames>
    void dispatch_batch(InterfaceId id, Frames frames, std::span<TransportSendResult> results);
    // process_announce, timed.
    TransportSendResult handle_announce(const Packet& packet, InterfaceId id, ByteView raw,
                                        bool from_held, bool signature_verified);
    TransportSendResult handle_link_request(Packet&& packet, InterfaceId id, ByteView raw,
                                            const Hash32& packet_hash);
    // The payload to forward: unchanged, cut to the 64 key bytes, or with the signalled MTU
    // lowered to what both hops carry.
    Bytes clamp_link_request_mtu(ByteView payload, InterfaceId receiving,
                                 InterfaceId next_hop) const;
    // Lifetime of a path learned on an interface, by its mode.
    std::uint64_t path_lifetime(InterfaceId id) const;
    // Queues PacketDropped: the notification part of a drop.
    void notify_drop(const Packet& packet, InterfaceId id, DropReason reason,
                     std::optional<std::uint64_t> ph);

    // ---- forwarding and link routing ---------------------------------------------------------
    TransportSendResult handle_data(Packet&& packet, InterfaceId id, const Hash32& packet_hash,
                                    const Hash16& truncated_hash);
    // The same, with the dispatch's link-table lookup for the destination.
    TransportSendResult handle_data(Packet&& packet, InterfaceId id, const Hash32& packet_hash,
                                    const Hash16& truncated_hash, const LinkEntry* link);
    TransportSendResult forward_by_path(Packet&& packet, InterfaceId id,
                                        const Hash16& truncated_hash);
    // The hop limit, then the send.
    TransportSendResult forward_checked(InterfaceId outbound, InterfaceId receiving,
                                        const Packet& packet, std::uint64_t ph,
                                        std::optional<TransportId> via_peer);
    TransportSendResult transmit_packet(InterfaceId outbound, const Packet& packet,
                                        std::optional<std::uint64_t> ph,
                                        std::optional<TransportId> via_peer);
    // Enters the packet into the duplicate filter and broadcasts it everywhere but `except`.
    void broadcast_except(InterfaceId except, std::optional<TransportId> via_peer,
                          std::vector<InterfaceId> skip, ByteView raw,
                          std::optional<Hash32> packet_hash);
    void record_overheard_drop(const Packet& packet, InterfaceId id, std::uint64_t ph);

    // ---- proofs ------------------------------------------------------------------------------
    TransportSendResult handle_proof(Packet&& packet, InterfaceId id, const Hash32& packet_hash);
    // Proves a received packet; with `via` absent the destination's path gives the interface.
    TransportSendResult send_proof(
        const Hash32& packet_hash, const DestinationHash& destination, const Identity& signer,
        std::optional<std::pair<InterfaceId, std::optional<TransportId>>> via);
    PathUpdate rebalance_path_hops(const DestinationHash& destination, std::uint8_t hops);
    PathDiagnostics path_diagnostics(const DestinationHash& destination, std::uint64_t now) const;

    // ---- announce processing -----------------------------------------------------------------
    TransportSendResult process_announce(const Packet& packet, ByteView raw, InterfaceId id,
                                         bool from_held, bool signature_verified);
    // False when the interface already holds 256 other destinations.
    bool hold_announce(InterfaceId id, const DestinationHash& destination, ByteView raw,
                       std::uint8_t hops);
    bool ingress_burst_active(InterfaceId id);
    bool lower_path_cost(const DestinationHash& destination, bool old_via_transport,
                         std::uint8_t old_hops, std::uint8_t new_hops, bool new_direct) const;
    void record_announce_quality(const DestinationHash& destination, std::uint64_t emission,
                                 bool heard_direct);
    void reset_path_state(const DestinationHash& destination);
    // The destination's cached announce, when it unpacks and parses.
    std::optional<Announce> cached_announce(const DestinationHash& destination) const;
    std::optional<std::uint64_t> cached_announce_emission(const DestinationHash& destination) const;
    void associate_tunnel_path(InterfaceId id, const DestinationHash& destination,
                               const PathEntry& path, std::uint64_t now);

    // ---- path requests -----------------------------------------------------------------------
    TransportSendResult request_path(const DestinationHash& destination,
                                     std::optional<InterfaceId> id, const Hash16& tag);
    TransportSendResult handle_path_request(const Packet& packet, InterfaceId id);
    std::expected<Bytes, TransportSendError> build_path_request(const DestinationHash& destination,
                                                                const Hash16& tag) const;
    TransportSendResult reoriginate_path_request(const DestinationHash& destination,
                                                 InterfaceId receiving);
    // Best effort: failures are only logged.
    void relay_path_solicit(const DestinationHash& destination, InterfaceId receiving);
    // True when a path existed; queues PathLost then.
    bool invalidate_path(const DestinationHash& destination);
    // The tag of the transport's own requests: now, big-endian, then the destination's start.
    static Hash16 time_tag(std::uint64_t now, const DestinationHash& destination);

    // ---- path responses and re-offers --------------------------------------------------------
    void answer_local_client_path_request(const DestinationHash& destination, InterfaceId id);
    void schedule_cached_path_response(const DestinationHash& destination, InterfaceId id,
                                       std::uint64_t delay);
    void queue_cached_announce(const DestinationHash& destination);
    // The hop count a path response for `destination` carries: the path's, else one more
    // than `cached_hops`, the hop byte its cached announce arrived with.
    std::uint8_t path_response_hops(const DestinationHash& destination,
                                    std::uint8_t cached_hops) const;
    // Holds `packet` in the announce table as a path response for `destination`: sent on
    // `interface` only, `delay` ms after `now`, never rebroadcast.
    void insert_path_response(const DestinationHash& destination, Bytes packet,
                              InterfaceId interface, std::uint64_t now, std::uint64_t delay,
                              std::uint8_t hops, std::uint8_t retries);
    void answer_discovery_path_requests(const DestinationHash& destination, std::uint8_t hops,
                                        ByteView raw);
    void relay_announce_to_local_clients(ByteView raw, std::uint8_t hops, InterfaceId arrival);
    std::size_t reoffer_announces(InterfaceId id, const TransportId& peer);
    // A stored announce in this transport's header form; absent when it does not unpack or
    // pack.
    std::optional<Bytes> resend_announce(ByteView raw, std::uint8_t hops,
                                         std::optional<PacketContext> context) const;

    // ---- routing to a destination ------------------------------------------------------------
    TransportSendResult send_to_destination(const DestinationHash& destination, ByteView raw);
    std::optional<std::uint32_t> next_hop_bitrate(const DestinationHash& destination) const;

    // ---- queries for the messaging layer -----------------------------------------------------
    // A path exists and its interface is not offline.
    bool has_path(const DestinationHash& destination) const;
    bool drop_path(const DestinationHash& destination);
    // Registers the receipt of a sent packet; gives its key.
    TruncatedHash register_receipt(ByteView raw, const DestinationHash& destination);

    // ---- state -----------------------------------------------------------------------------
    TransportConfig config;
    Identity identity;
    // Learned from received announces; used when the system clock is unusable.
    struct WallClockAnchor {
        std::uint64_t unix_secs = 0;
        std::uint64_t clock_ms = 0;
    };
    std::optional<WallClockAnchor> wall_clock_anchor;
    std::uint8_t wall_clock_anchor_state = 4;
    // The local interface this node attached to a shared instance through.
    std::optional<InterfaceId> shared_instance_interface;
    Storage storage;
    std::vector<TransportEvent> events;
    std::vector<TransmitAction> transmit_queue;
    // The received frame's buffer while an owned entry runs, until a forward sends it on.
    Bytes* inbound_buffer = nullptr;
    // Set while a batched dispatch runs a frame whose table reads it started frames ago.
    bool inbound_prefetched = false;
    Clock clock;
    // Hashes the node core delivers locally (inbound destinations and local links).
    LocalDestinations local_destinations;
    // The same hashes as the list the announce-cache cull protects, remade only when the set
    // has moved past the version it was made at.
    std::vector<DestinationHash> cull_protected;
    std::optional<std::uint64_t> cull_protected_version;
    TransportCounters counters;
    std::uint64_t path_table_dump_time = 0;
    std::uint64_t drop_summary_time = 0;
    DestinationHash path_request_destination;
    DestinationHash tunnel_synthesize_destination;

    std::map<InterfaceId, AnnounceAirtime> announce_airtime;
    // The registered interfaces, with their names: every loop over "all interfaces" walks
    // this map, so an interface that went down must not stay in it.
    std::map<InterfaceId, std::string> interface_names;
    // Names of interfaces that went down, for log lines that still mention them.
    DepartedInterfaceNames departed_interface_names;
    // Offline interfaces: a path through one is not usable now.
    std::set<InterfaceId> rediscovery_interfaces;
    std::set<InterfaceId> duty_hold;
    std::map<InterfaceId, std::uint64_t> peer_counts;
    // Discovery path requests this transport re-originated, and their extra requesters.
    std::set<DestinationHash> reoriginated_discovery;
    std::set<std::pair<DestinationHash, InterfaceId>> discovery_requesters;
    std::map<InterfaceId, std::uint8_t> interface_modes;
    std::map<InterfaceId, std::uint8_t> interface_kinds;
    std::set<InterfaceId> ingress_control_off;
    std::set<InterfaceId> egress_control_on;
    std::map<InterfaceId, std::uint32_t> hardware_mtu;
    // Interfaces that carry shared-instance clients of this node.
    std::set<InterfaceId> local_client_interfaces;
    std::map<InterfaceId, TimeRing> announces_received;
    std::map<InterfaceId, TimeRing> announce_transmissions;
    std::map<InterfaceId, TimeRing> path_requests_received;
    std::map<InterfaceId, TimeRing> path_requests_sent;
    std::map<InterfaceId, IngressRecord> ingress_records;
    std::map<InterfaceId, std::map<DestinationHash, HeldAnnounce>> held_announces;
    // Clock ms at which an interface may transmit again; nothing fills it yet.
    std::map<InterfaceId, std::uint64_t> pacing;
    // Per-interface time whose largest value, times 3, widens the announce retry window.
    std::map<InterfaceId, std::uint64_t> announce_timing;
    std::map<InterfaceId, IfacSettings> ifac_settings;

    // Bounded: as many tunnels, and as many paths behind all of them, as the path table holds.
    TunnelTable tunnels;
    // Random hashes of accepted syntheses, consulted before a synthesis binds anything.
    TunnelReplayFilter tunnel_replays;
    // Receiving side: the tunnel last synthesized to this node on an interface.
    std::map<InterfaceId, TunnelId> interface_tunnels;
    // Sending side: the interface hash of interfaces that can synthesize tunnels.
    std::map<InterfaceId, Hash32> interface_hashes;
    std::map<InterfaceId, TunnelId> synthesized_tunnels;
    std::uint64_t last_tunnel_sweep = 0;

    std::uint64_t last_maintenance = 0;
    bool wall_clock_warning_given = false;
    // Copied into new path entries, events and actions; nothing in the transport sets it.
    std::optional<TransportId> origin_value;

    // ---- outbound scheduler state ----
    // Announce-table entries a path response displaced; each goes back into the announce
    // table once the path response is done. Bounded like the announce table.
    BoundedTable<DestinationHash, AnnounceEntry> displaced_announces;

    // ---- management view state ----
    // Per-interface bitrates consulted after the announce airtime records; nothing in the
    // transport fills it.
    std::map<InterfaceId, std::uint32_t> interface_bitrates;

    // ---- state: rate limits and blackholes --------------------------------------------------
    // No operation fills it: every interface is judged with the defaults.
    std::map<InterfaceId, AnnounceRateSettings> announce_rate_settings;
    std::map<IdentityHash, BlackholeEntry> blackholes;
    std::uint64_t last_blackhole_sweep = 0;

    // ---- state: inbound flow and routing ----------------------------------------------------
    // Path requests forwarded to local clients whose answer is awaited.
    std::map<DestinationHash, PathRequestWait> path_request_waits;
    // At most 64 destinations; kept only for the "hops_and_loss" path choice.
    std::map<DestinationHash, AnnounceQuality> announce_quality;
};

}  // namespace vorlane_core
