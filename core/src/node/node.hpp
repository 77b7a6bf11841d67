// The node core: the whole state of one node above its interfaces — the transport, and around
// it the node's tables of links, registered destinations, requests, resources and pending
// events. It does no input or output, owns no thread and takes no lock: the driver holds it
// behind its node-core lock, and every operation is a plain call that changes the state and,
// when it has something to transmit or report, ends with the drain
// (`process_transport_actions`) and returns its `NodeOutput`.
//
// Files: node.cpp (construction, outputs), inbound.cpp (the inbound entry, local delivery and
// the drain), destinations.cpp (registration, announces, path requests, the built-in
// responders), deadline.cpp (next deadline and the link timers), link_management.cpp (the link
// table, outgoing links, link proofs), link_requests.cpp (the responder side of
// establishment), link_dispatch.cpp (inbound link traffic), link_send.cpp (sending and proving
// on links), receipts.cpp (link delivery receipts), requests.cpp (registering handlers,
// sending requests, responses and the initiator's identity), link_request_handling.cpp
// (inbound requests, responses, identification and cache requests), tick.cpp (the tick and
// its link timers, retransmits, expiries and management announces), interface_hooks.cpp
// (interfaces and peers coming and going), messaging.cpp (packets to destinations, app data,
// link status for the messaging layer), channel_traffic.cpp (channel packets on links and
// their proofs), link_resources.cpp (inbound resource traffic on links), resources.cpp
// (sending, accepting and rejecting resources, and their watchdogs).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/bounded_table.hpp"
#include "core/src/bytes.hpp"
#include "core/src/destination.hpp"
#include "core/src/errors.hpp"
#include "core/src/line_throttle.hpp"
#include "core/src/link/link.hpp"
#include "core/src/node/config.hpp"
#include "core/src/node/events.hpp"
#include "core/src/node/link_snapshot.hpp"
#include "core/src/node/link_table.hpp"
#include "core/src/node/output.hpp"
#include "core/src/node/receipts.hpp"
#include "core/src/node/requests.hpp"
#include "core/src/node/resources.hpp"
#include "core/src/packet.hpp"
#include "core/src/random.hpp"
#include "core/src/resource/budget.hpp"
#include "core/src/storage.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

inline constexpr std::string_view kNodeLogTarget = "vorlane_core::node";
inline constexpr std::string_view kLinkMgmtLogTarget = "vorlane_core::node::link_management";
inline constexpr std::string_view kLinkLogTarget = "vorlane_core::link";

// A payload its caller already decrypted for one destination.
struct InboundContext {
    Bytes plaintext;
    DestinationHash destination_hash;
    // Bit 0: a ratchet key opened it.
    std::uint64_t ratchet_used = 0;
};

// What the caller of `handle_inbound` passes besides the interface and the frame.
struct InboundFrame {
    std::optional<InboundContext> inbound_context;
    // The frame's packet hash when the caller computed it.
    std::optional<Hash32> packet_hash;
    // Non-zero: the frame's announce signature was already checked.
    std::uint8_t transport_flag = 0;
    // For a resource part: the random hash NodeCore::resource_part_salt gave for it and the
    // part's map hash under it (resource_part_map_hash), taken without the lock. Used only with
    // packet_hash, and only while the link's transfer still has that random hash.
    std::optional<std::pair<RandomHash, MapHash>> part_map_hash;
};

// Whether `frame` is a resource part on a link (without an access code), from its flag and
// context bytes alone.
bool is_resource_part_frame(ByteView frame);
// The map hash of the part `frame` carries under `random_hash`; none for a frame that is no
// resource part. Any thread.
std::optional<MapHash> resource_part_map_hash(ByteView frame, const RandomHash& random_hash);

struct OpenedLink {
    // The request went out along a known path (else it was broadcast).
    bool routed = false;
    LinkId link_id;
    NodeOutput output;
};

struct SentRequest {
    Hash16 request_id{};
    NodeOutput output;
};

struct SentPacket {
    // The key of the packet's receipt: the first 16 bytes of its packet hash.
    Hash16 receipt{};
    NodeOutput output;
};

struct SentOnLink {
    // The packet hash: the receipt a proof will name.
    Hash32 receipt{};
    NodeOutput output;
};

// Own announces are packed into a buffer of this size.
inline constexpr std::size_t kAnnounceBufferSize = 500;

// The length of a packet proof's payload: the packet hash and a signature of it.
inline constexpr std::size_t kPacketProofLength = 96;

// The LinkIdentify plaintext: an identity's 64-byte public key (X25519, then Ed25519) and its
// signature of link_identify_message.
inline constexpr std::size_t kLinkIdentifyLength = 128;
// What a LinkIdentify signs: the link id, then the 64-byte public key.
std::array<std::uint8_t, 80> link_identify_message(const LinkId& link_id, ByteView public_key);

// A link id as the transport's local-destination set holds it.
inline DestinationHash link_destination(const LinkId& link_id) {
    return DestinationHash(link_id.bytes);
}

// How long a link may stay silent before the tick closes it: the stale time + a grace of the
// RTT in seconds × 4, truncated, + 5 s; no RTT counts as 0.
std::uint64_t inactivity_timeout_s(const Link& link);
// The same in ms, as the log lines report it.
std::uint64_t inactivity_timeout_ms(const Link& link);

// The activity stamp of traffic taken in from the peer.
inline void stamp_inbound(Link& link, std::uint64_t now_s) {
    link.last_inbound_s = now_s;
    link.inbound_seen = true;
}

class NodeCore {
public:
    // Never fails. `rng` is the node's random source; every random value of the node core is
    // drawn from it.
    NodeCore(NodeCoreConfig config, Clock clock, Storage storage,
             std::unique_ptr<RandomSource> rng = std::make_unique<SecureRandom>());

    NodeCore(const NodeCore&) = delete;
    NodeCore& operator=(const NodeCore&) = delete;

    std::uint64_t now_ms() const { return transport.now_ms(); }

    // ---- inbound and the drain ------------------------------------------------------------
    // One frame received on an interface: the transport's dispatch, then the drain.
    NodeOutput handle_inbound(InterfaceId interface, ByteView frame, InboundFrame record = {});
    // The same for a frame the caller is done with: a frame relayed on is sent in its own
    // buffer rather than a copy.
    NodeOutput handle_inbound(InterfaceId interface, Bytes&& frame, InboundFrame record = {});
    // Turns what the transport queued into node behaviour and the output; leaves the
    // transport's queues and `pending_events` empty.
    NodeOutput process_transport_actions();
    // The earliest node-clock time the node needs its next tick; none when idle.
    std::optional<std::uint64_t> next_deadline() const;
    // Code that changes a link it reached other than through the node's own lookup marks it
    // here, so the next deadline sees the change; `all_links_changed` after a pass that
    // changed many.
    void link_changed(const LinkId& link_id) { links.changed(link_id); }
    void all_links_changed() { links.all_changed(); }

    // ---- destinations, announces and paths -------------------------------------------------
    // An In destination is delivered locally and accepts links; a record under the same hash
    // is replaced. A destination with ratchets on starts from its persisted keys when the
    // storage holds them.
    void register_destination(Destination destination);
    // On every interface that is up, or on `interface` only. DestinationNotFound, Pack, or
    // the error of building the announce.
    std::expected<NodeOutput, AnnounceError> announce(
        const DestinationHash& destination, std::optional<ByteView> app_data,
        std::optional<InterfaceId> interface = std::nullopt);
    // A failure to send the request is only logged.
    NodeOutput request_path(const DestinationHash& destination);
    // The built-in responders; failures are logged and leave nothing behind.
    void enable_probe_responder();
    void enable_remote_management(std::vector<IdentityHash> allowed);

    // Every announce of an own destination is built here: Destination::announce, then, when
    // it rotated the ratchet (now or in an earlier call whose keys did not reach the store),
    // the ratchet keys are persisted before the announce can leave the node.
    std::expected<Packet, AnnounceError> build_own_announce(Destination& destination,
                                                            std::optional<ByteView> app_data,
                                                            std::uint64_t now_ms,
                                                            std::uint64_t wall_secs);
    // Writes the ratchet keys of a destination whose ratchets changed; the mark is cleared
    // only once the storage reports them persisted, so a failed write is tried again by the
    // next announce. True when nothing is left unpersisted.
    bool persist_ratchet_keys(Destination& destination);

    // ---- links: table and outgoing links ---------------------------------------------------
    // TableFull (with `max`) when the link limit is reached.
    std::expected<OpenedLink, LinkError> open_link(
        const DestinationHash& destination, const Ed25519PublicKey& signing_key,
        std::optional<std::uint64_t> first_hop_timeout_ms = std::nullopt);
    // Sends LINKCLOSE when the link can, then removes and purges it. Never fails.
    NodeOutput close_link(const LinkId& link_id);
    // Removes the record and its table entries, by the id given (no alias resolution).
    void remove_link(const LinkId& link_id);
    // The clean-up after every removal; queues LinkClosed.
    void purge_link_state(const LinkId& link_id, LinkCloseReason reason, bool initiator,
                          const DestinationHash& destination);
    void refuse_link_for_budget(const DestinationHash& destination, std::uint64_t max);
    // Incoming links proven and waiting for their RTT packet.
    std::size_t pending_link_count() const { return pending_links_.size(); }
    // Every link packet leaves here: on the link's attached interface, else routed towards
    // its destination. A refused packet is lost.
    void send_link_packet(const LinkId& link_id, Bytes packet);
    void confirm_rtt_by_traffic(const LinkId& link_id);
    void recover_from_stale(const LinkId& link_id, std::uint64_t now_s);
    // A PROOF packet addressed to a link: link proof, packet proof or resource proof.
    void handle_link_proof(const Packet& packet, const std::optional<Hash32>& packet_hash,
                           std::uint64_t now_ms, InterfaceId interface);

    // ---- links: inbound traffic ------------------------------------------------------------
    // Every delivered packet that belongs to link handling.
    void handle_link_packet(const Packet& packet, ByteView raw,
                            const std::optional<Hash32>& packet_hash, std::uint64_t now_ms,
                            InterfaceId interface);
    // The responder's side of establishment.
    void handle_link_request(const Packet& packet, ByteView raw, InterfaceId interface);

    // ---- links: sending and proving --------------------------------------------------------
    // The receipt waits six RTTs of the link, at least 1 s; or `receipt_wait_ms` when given.
    std::expected<SentOnLink, NodeSendError> send_on_link(
        const LinkId& link_id, ByteView data,
        std::optional<std::uint64_t> receipt_wait_ms = std::nullopt);
    std::expected<NodeOutput, LinkError> prove_link_packet(const LinkId& link_id,
                                                           const Hash32& packet_hash);
    // The record serving an application-facing id.
    const Link* get_link(const LinkId& link_id) const;

    // ---- channel traffic on links ---------------------------------------------------------
    // A link DATA packet with context Channel: its envelope goes into the link's channel, the
    // messages now in sequence (no more than `channel_sink_credit`) become MessageReceived and
    // their packets are proven. `raw_hash`: the packet hash of `raw` when the caller took it.
    void handle_channel_packet(const LinkId& link_id, const Packet& packet, ByteView raw,
                               std::uint64_t now_ms, std::uint64_t now_s,
                               const std::optional<Hash32>& raw_hash = std::nullopt);
    // The PROOF packet for a channel packet received on `link`; none without a signing key or
    // when it cannot be built.
    std::optional<Bytes> prove_channel_packet(const Link& link, const LinkId& link_id,
                                              const Hash32& packet_hash) const;

    // ---- requests and responses over links -------------------------------------------------
    // Replaces the handler under the same destination and path; the destination need not be
    // registered.
    void register_request_handler(const DestinationHash& destination, std::string_view path,
                                  RequestPolicy policy);
    // `data`, when given, is one complete MessagePack value. The default timeout is
    // 6 × RTT + 11,250 ms.
    std::expected<SentRequest, LinkRequestError> send_request(
        const LinkId& link_id, std::string_view path, std::optional<ByteView> data = std::nullopt,
        std::optional<std::uint64_t> timeout_ms = std::nullopt);
    // `data` is one complete MessagePack value.
    std::expected<NodeOutput, LinkRequestError> send_response(const LinkId& link_id,
                                                              const Hash16& request_id,
                                                              ByteView data);
    // True when send_response with that much data would fail neither for size nor for state.
    bool response_fits_packet(const LinkId& link_id, std::size_t data_len) const;
    // Proves `identity` (with its private keys) to the responder of a link this node opened.
    std::expected<NodeOutput, LinkError> identify_on_link(const LinkId& link_id,
                                                          const Identity& identity);
    // Checks one request body that arrived on a link and hands an allowed request to the
    // application; a refusal is logged and answered with nothing.
    void handle_request(const LinkId& link_id, const Hash16& request_id, ByteView body);
    // Checks one response body and delivers it when it answers a request pending on that link.
    void handle_response(const LinkId& link_id, ByteView body);
    // Removes a pending request and the resource index entries that name it.
    std::optional<PendingRequest> forget_pending_request(const Hash16& request_id);

    // ---- link delivery receipts ------------------------------------------------------------
    // Replaces a receipt with the same hash; gives the packet hash.
    Hash32 register_data_receipt(ByteView packet, const LinkId& link_id, std::uint64_t deadline_ms);
    // Replaces the receipt of the same link and sequence.
    void register_channel_receipt(ByteView packet, const LinkId& link_id, std::uint16_t sequence,
                                  std::uint64_t now_ms);
    // The link id and packet hash of the first receipt with that truncated hash.
    std::optional<std::pair<LinkId, Hash32>> find_channel_receipt(const Hash16& truncated) const;
    // Removes the first receipt with that truncated hash; gives its channel sequence (itself
    // optional), none when no receipt matched.
    std::optional<std::optional<std::uint16_t>> take_channel_receipt(const Hash16& truncated);
    std::optional<std::uint64_t> next_channel_receipt_deadline() const;
    void remove_channel_receipts_for_link(const LinkId& link_id);
    std::vector<ChannelReceipt> take_expired_channel_receipts(std::uint64_t now_ms);
    // The tick's step for expired receipts: LinkDeliveryFailed for each plain data receipt, a
    // channel envelope's receipt goes silently.
    void expire_channel_receipts(std::uint64_t now_ms);

    // ---- the tick and the interface and peer hooks ------------------------------------------
    // The periodic entry: the transport's jobs, then every timer of the node core in a fixed
    // order (establishment retries, channel receipts, RTT resends, keepalives, stale links,
    // channel retransmits, resource watchdogs, request time-outs, management announces), then
    // the drain. Never fails.
    NodeOutput tick();
    // The interface's access code; none means it has none. Replaces an earlier record.
    void set_interface_record(InterfaceId interface, std::optional<IfacSettings> settings);
    // Re-sends the own announces that were announced before, then the local clients' cached
    // ones, on that interface only.
    NodeOutput handle_interface_up(InterfaceId interface);
    // Forgets the paths learned through the interface (PathLost each), then the interface
    // itself (InterfaceDown). The node's own links are left to the stale timers.
    NodeOutput handle_interface_down(InterfaceId interface);
    // Pulls the configured paths from a new neighbour and re-offers stored announces to it.
    NodeOutput handle_peer_up(InterfaceId interface, const IdentityHash& peer);
    NodeOutput handle_peer_lost(InterfaceId interface, const IdentityHash& peer);
    // Drops what was learned through the vanished shared instance; the interface stays.
    NodeOutput handle_shared_instance_lost(InterfaceId interface);
    NodeOutput synthesize_tunnel(InterfaceId interface);
    // ---- operations for the messaging layer -------------------------------------------------
    // One DATA packet to a destination, with a delivery receipt: encrypted with the group key
    // and broadcast for a registered Group destination, else sealed to the destination's
    // known ratchet (or identity key) and routed along its path. The receipt is registered
    // only once the packet went out. EncryptionFailed (no known identity), TooLarge (over
    // 500 bytes packed), PacingDelay, NoPath.
    std::expected<SentPacket, NodeSendError> send_packet(const DestinationHash& destination,
                                                         ByteView data);
    // What send_packet would put in a Single packet's payload: a fresh ephemeral key and IV
    // every call. Sends and registers nothing. EncryptionFailed only.
    std::expected<Bytes, NodeSendError> encrypt_for_destination(const DestinationHash& destination,
                                                                ByteView data) const;
    // The app data the destination last announced (an own destination's too): from its cached
    // announce, else from its known-destination entry; none when neither has any.
    std::optional<Bytes> recall_app_data(const DestinationHash& destination) const;
    // A link's figures for a message about to go out on it; changes nothing. InvalidRequest
    // for an unknown link, TransferInProgress while the link sends a resource.
    std::expected<ResourceLinkSnapshot, ResourceError> link_status(const LinkId& link_id) const;
    // The identity the peer proved on the link; none for an unknown link or none proved.
    const Identity* remote_identity(const LinkId& link_id) const;
    // ---- resources on links ----------------------------------------------------------------
    // Inbound resource traffic, routed here by the link dispatcher. A refused packet is logged
    // and answered with nothing.
    void handle_resource_adv(const LinkId& link_id, const Packet& packet, std::uint64_t now_ms,
                             std::uint64_t now_s);
    void handle_resource_hmu(const LinkId& link_id, const Packet& packet, std::uint64_t now_ms,
                             std::uint64_t now_s);
    void handle_resource_req(const LinkId& link_id, const Packet& packet, std::uint64_t now_ms,
                             std::uint64_t now_s);
    // `packet_hash`: the packet's hash when the transport took one.
    void handle_resource_part(const LinkId& link_id, const Packet& packet,
                              const std::optional<Hash32>& packet_hash, std::uint64_t now_ms,
                              std::uint64_t now_s);
    // A ResourcePrf proof packet addressed to a link.
    void handle_resource_proof(const Packet& packet, std::uint64_t now_ms);
    // ResourceIcl (`incoming`: the sender gives up) or ResourceRcl (the receiver rejects). Ends
    // the resource in the slot only when the payload decrypts to that resource's hash.
    void cancel_link_resource(const LinkId& link_id, const Packet& packet, bool incoming);

    // Data and metadata above 1,048,575 bytes go as a chain of segments.
    std::expected<SentResource, ResourceError> send_resource(const LinkId& link_id, ByteView data,
                                                             std::optional<ByteView> metadata,
                                                             bool auto_compress);
    // `data` is one complete MessagePack value; the response body is at most 1,048,575 bytes.
    std::expected<SentResource, ResourceError> send_response_resource(const LinkId& link_id,
                                                                      const Hash16& request_id,
                                                                      ByteView data);
    // The response body read from `source` (one complete MessagePack value) during the call,
    // never held whole.
    std::expected<SentResource, ResourceError> send_streamed_response(const LinkId& link_id,
                                                                      const Hash16& request_id,
                                                                      ResourceSource& source);
    // A request whose body does not fit one packet; its response timer starts once the body
    // has arrived.
    std::expected<SentRequestResource, ResourceError> send_request_resource(
        const LinkId& link_id, std::string_view path, std::optional<ByteView> data = std::nullopt,
        std::optional<std::uint64_t> timeout_ms = std::nullopt);
    // The application's answer to a ResourceAdvertised event; either takes the advertisement.
    std::expected<NodeOutput, ResourceError> accept_resource(const LinkId& link_id);
    std::expected<NodeOutput, ResourceError> reject_resource(const LinkId& link_id);
    // Applies to advertisements that arrive after the change.
    std::expected<void, ResourceError> set_resource_strategy(const LinkId& link_id,
                                                             ResourceStrategy strategy);
    // From now on the proof of the last segment of a resource on the link (the only one of a
    // resource in one segment; neither a request nor a response) is held back instead of sent
    // when the segment completes: the application sends it once it has put the whole transfer
    // somewhere safe, or drops it when it could not, and the sender, which waits for a proof
    // and asks again for a late one, sees its transfer succeed only then. Earlier segments are
    // proven at once, as the sender waits for each proof before it sends the next segment.
    std::expected<void, ResourceError> hold_resource_proofs(const LinkId& link_id);
    // Sends the held proof of the resource `resource_hash`; NotFound when none is held (the
    // link is gone, the proof was not held, or it was sent or dropped already).
    std::expected<NodeOutput, LinkError> send_held_resource_proof(const LinkId& link_id,
                                                                  const Hash32& resource_hash);
    // Forgets a held proof: the sender never gets it.
    void drop_held_resource_proof(const LinkId& link_id, const Hash32& resource_hash);

    // ---- resources built away from the core (resources.hpp) ---------------------------------
    // Each send above is a snapshot (`link_status`), a build and one of these commits, all in
    // one call. A caller that builds elsewhere commits here: InvalidRequest when the link is
    // gone, TransferInProgress when it took up another transfer meanwhile, LinkStateChanged
    // when its key is absent or not the one the resource was built under; the prepared
    // resource is dropped on any error and nothing was sent.
    std::expected<SentResource, ResourceError> commit_resource(const LinkId& link_id,
                                                               PreparedResource prepared);
    // `streamed`: built by prepare_streamed_response (only the log line differs).
    std::expected<SentResource, ResourceError> commit_response_resource(const LinkId& link_id,
                                                                        PreparedResource prepared,
                                                                        bool streamed = false);
    // Fixes the body, id and timeout of a request to send as a resource, with the link's
    // figures: InvalidRequest (no link), LinkNotActive, TransferInProgress, ResourceTooLarge.
    std::expected<RequestResourcePlan, ResourceError> plan_request_resource(
        const LinkId& link_id, std::string_view path, std::optional<ByteView> data = std::nullopt,
        std::optional<std::uint64_t> timeout_ms = std::nullopt);
    std::expected<SentRequestResource, ResourceError> commit_request_resource(
        const LinkId& link_id, const RequestResourcePlan& plan, PreparedResource prepared);
    // From now on the later segments of split transfers are handed to `preparer` to be built
    // ahead, each as soon as the one before goes out; none: each is built here when the one
    // before is proven. The preparer must outlive the core or be replaced first.
    void set_segment_preparer(SegmentPreparer* preparer) { segment_preparer_ = preparer; }
    // A segment handed out, back: kept until the one before is proven, or advertised at once
    // when that was proven already. A segment whose transfer ended meanwhile is dropped; one
    // that failed to build, or was built under a key the link no longer holds, fails the
    // transfer (ResourceFailed).
    NodeOutput commit_segment(PreparedSegment segment);
    // The random hash of the transfer a resource part in `frame` is for, when it is one of this
    // node's incoming transfers: what its map hash needs, so that a caller can take that hash
    // without the lock. A lookup.
    std::optional<RandomHash> resource_part_salt(ByteView frame) const;
    // From now on resources received whole, past kAssembleInPlaceBytes, are handed to
    // `assembler`; none: assembled here. The assembler must outlive the core or be replaced
    // first.
    void set_resource_assembler(ResourceAssembler* assembler) { resource_assembler_ = assembler; }
    // A resource handed out to be assembled, back: proven and delivered as if assembled when
    // its last part arrived. One whose link closed, or whose transfer was cancelled or timed
    // out meanwhile, is dropped (its failure was reported then); one assembled under a key the
    // link no longer holds fails (ResourceFailed, LinkStateChanged).
    NodeOutput commit_assembly(AssemblyResult result);
    // The tick's resource step: every link's outgoing, then incoming, resource watchdog.
    void tick_resource_watchdogs(std::uint64_t now_ms, std::uint64_t now_s);

    // ---- state -----------------------------------------------------------------------------
    Transport transport;
    // How many more channel messages the application can take now; none = no limit.
    std::optional<std::uint64_t> channel_sink_credit;
    std::optional<std::uint64_t> next_mgmt_announce_ms;
    ChannelReceiptList channel_receipts;
    std::vector<NodeEvent> pending_events;
    std::vector<DestinationHash> mgmt_destinations;
    std::vector<std::string> peer_up_pull_list;
    // Present only while handle_inbound runs.
    std::optional<InboundContext> inbound_context;
    // Boxed: a record is large, and the table moves only pointers.
    LinkTable links;
    std::uint64_t rx_ring_drops = 0;
    std::uint64_t rx_ring_drops_logged_ms = 0;
    std::uint64_t sink_refusals = 0;
    std::uint64_t sink_refusals_logged_ms = 0;
    // Anyone can send link requests the node must drop: their lines are rate-limited.
    LineThrottle dropped_link_request_lines;
    std::map<DestinationHash, Destination> destinations;
    std::map<std::pair<DestinationHash, Hash16>, RequestHandler> request_handlers;
    std::map<Hash16, PendingRequest> pending_requests;
    // Resource hash → request id, for request bodies sent as resources.
    std::map<Hash32, Hash16> request_resources;
    // Resource hash → request id, for responses arriving as resources.
    std::map<Hash32, Hash16> response_resources;
    std::map<LinkId, LinkRetryState> link_retries;
    // Former id of a re-keyed link → its current id.
    std::map<LinkId, LinkId> link_aliases;
    // Current id of a re-keyed link → the id it was opened with.
    std::map<LinkId, LinkId> link_origins;
    std::uint64_t max_incoming_resource_size = 0;
    // What every incoming transfer claims its advertised size from.
    TransferBudget incoming_resource_budget;
    std::optional<DestinationHash> probe_destination;
    std::optional<DestinationHash> remote_management_destination;
    std::uint8_t incoming_resource_option = 0;
    std::optional<std::uint64_t> max_links;
    std::optional<std::uint64_t> keepalive_interval;
    // Per-interface figures that raise a new link's part and path delays; none counts as 0.
    std::map<InterfaceId, std::uint64_t> interface_part_delay_ms;
    std::map<InterfaceId, std::uint64_t> interface_path_delay_ms;
    std::unique_ptr<RandomSource> rng;

private:
    // The incoming links that sent a proof and wait for the initiator's RTT packet, oldest
    // first. A request costs its sender one packet and this node a key exchange, a signature
    // and a link record, and may be sent by anyone: the table's capacity bounds how many can
    // wait at once, and a new one pushes out the one waiting longest, never an established
    // link. A conforming initiator answers within one round trip, well before it is pushed
    // out unless requests arrive at a rate near what the node can prove.
    struct PendingMark {};
    BoundedTable<LinkId, PendingMark> pending_links_;
    // Hashes of the packets to own destinations that this drain dropped unread.
    std::vector<Hash32> undelivered_;
    // Builds the later segments of split transfers away from the core; none: built here.
    SegmentPreparer* segment_preparer_ = nullptr;
    // Buffers let go of since the last drain, for the output to free after the lock.
    std::vector<std::shared_ptr<const void>> released_;
    // Assembles large incoming resources away from the core; none: assembled here.
    ResourceAssembler* resource_assembler_ = nullptr;
    // A resource part's packet hash and map hash, taken side by side before the transport saw
    // the frame; present only while handle_inbound runs.
    struct PrehashedPart {
        Hash32 packet_hash;
        RandomHash random_hash;
        MapHash map_hash;
    };
    std::optional<PrehashedPart> prehashed_part_;
    // The stream of the last outgoing resource proven, kept for the next one to be built in: a
    // segment-sized transfer then writes into warm memory instead of faulting in a fresh MiB.
    // At most one buffer, of at most one segment's stream.
    Bytes spare_stream_;

    // Marks the link changed: whoever looks a link up for change may change its timers.
    Link* find_link(const LinkId& link_id);
    // An application-facing id → the id of the record serving it.
    LinkId resolve_link_id(const LinkId& link_id) const;
    // A record's id → the id the application knows it by.
    LinkId reported_link_id(const LinkId& link_id) const;
    std::optional<std::uint32_t> interface_mtu(InterfaceId interface) const;
    void raise_link_delays(Link& link, InterfaceId interface) const;

    void handle_transport_event(TransportEvent& event);
    void deliver_local_packet(transport_event::PacketReceived& event);
    // For a frame that is a part of a resource coming in on one of our links: its packet hash
    // into `slot` and its map hash kept for the part handler, the two taken side by side.
    void prehash_resource_part(ByteView frame, std::optional<Hash32>& slot);
    // Both handle_inbound entries; `owned` is the frame's buffer when the caller handed it over.
    NodeOutput dispatch_inbound(InterfaceId interface, ByteView frame, Bytes* owned,
                                InboundFrame record);
    // The fresh announce that answers a path request for an own destination.
    void answer_path_request(const DestinationHash& destination, InterfaceId interface);
    // Requests whose body or response travels as a resource, settled from the resource
    // events pending.
    void settle_resource_requests();
    // A responder destination on a copy of the transport identity; the error's text when it
    // cannot be made.
    std::expected<Destination, std::string> make_responder_destination(
        std::initializer_list<std::string_view> aspects);
    void arm_mgmt_announce();
    void rewrite_link_ids(std::vector<NodeEvent>& events) const;

    void handle_establishment_proof(const Packet& packet, const std::optional<Hash32>& packet_hash,
                                    std::uint64_t now_ms, InterfaceId interface);
    void handle_packet_proof(const Packet& packet);
    void prove_new_link(Link& link);
    // Ends an incoming link that waited too long among too many, counting the drop.
    void evict_pending_link(const LinkId& link_id);
    void resend_link_proof(const Link& link);

    // `raw_hash`: the packet hash of `raw`, when the caller has already taken it.
    void dispatch_link_packet(const Packet& packet, ByteView raw,
                              const std::optional<Hash32>& raw_hash,
                              const std::optional<Hash32>& packet_hash, std::uint64_t now_ms,
                              InterfaceId interface);
    void handle_link_data(const Packet& packet, ByteView raw, const std::optional<Hash32>& raw_hash,
                          std::uint64_t now_ms);
    void handle_plain_link_data(Link& link, const Packet& packet, ByteView raw,
                                const std::optional<Hash32>& raw_hash, std::uint64_t now_s);
    void handle_keepalive(Link& link, const Packet& packet, std::uint64_t now_s);
    void handle_link_close(Link& link, const Packet& packet);
    void handle_rtt_packet(Link& link, const Packet& packet, std::uint64_t now_s);
    void handle_request_packet(const LinkId& link_id, const Packet& packet, ByteView raw,
                               const std::optional<Hash32>& raw_hash, std::uint64_t now_s);
    void handle_response_packet(const LinkId& link_id, const Packet& packet, std::uint64_t now_s);
    void handle_link_identify(const LinkId& link_id, const Packet& packet, std::uint64_t now_s);
    void handle_cache_request(const LinkId& link_id, const Packet& packet, std::uint64_t now_s);
    // Sends the link's LINKCLOSE when it can be built, then removes and purges the link.
    void terminate_link(Link& link, LinkCloseReason reason);

    // ---- tick steps (tick.cpp) and hooks (interface_hooks.cpp) ------------------------------
    void tick_establishment(std::uint64_t now_ms);
    // Re-keys the same record under a new id and sends its request again.
    void retry_link_establishment(const LinkId& link_id, LinkRetryState retry);
    void tick_rtt_resends(std::uint64_t now_ms);
    void tick_keepalives(std::uint64_t now_s);
    void tick_stale_links(std::uint64_t now_s);
    void tick_channel_retransmits(std::uint64_t now_ms);
    void tick_request_timeouts(std::uint64_t now_ms);
    void tick_mgmt_announces(std::uint64_t now_ms);
    // An own announce, signed now (its rotated ratchet keys persisted first), packed and
    // cached; with the ratchet it publishes.
    struct PackedAnnounce {
        Bytes raw;
        std::optional<RatchetPublicKey> ratchet;
    };
    std::expected<PackedAnnounce, AnnounceError> pack_own_announce(Destination& destination,
                                                                   std::optional<ByteView> app_data,
                                                                   std::uint64_t now_ms,
                                                                   std::uint64_t wall_secs);
    // One own packet on one interface only; its echo is filtered like a broadcast's.
    void send_own_on_interface(InterfaceId interface, Bytes raw);
    // The output of a hook that leaves the transport's queues for the next drain.
    NodeOutput events_only_output();
    void queue_paths_lost(const std::vector<DestinationHash>& removed);
    // The transport's link and reverse entries that run through the interface.
    void forget_routes_via(InterfaceId interface);
    // ---- resources on links (private) ------------------------------------------------------
    ResourceLinkSnapshot resource_snapshot(const LinkId& link_id, const Link& link,
                                           std::uint64_t now_ms) const;
    // The resource holds its claim on the node's incoming budget; an advertisement past the
    // budget is ResourceTooLarge.
    std::expected<AcceptedResource, ResourceError> accept_advertisement(
        const LinkId& link_id, const Link& link, const ResourceAdvertisement& adv,
        std::uint64_t now_ms);
    // Sends the first part request and puts the resource in the link's incoming slot; when the
    // request can't be built the resource is dropped.
    std::expected<void, LinkError> start_incoming_resource(const LinkId& link_id, Link& link,
                                                           AcceptedResource accepted);
    // Puts a built resource in the link's outgoing slot and gives its advertisement packet;
    // when that can't be built the slot is emptied again and `what` logged.
    std::expected<Bytes, ResourceError> store_for_advertising(Link& link, OutgoingResource resource,
                                                              std::optional<SegmentPlan> plan,
                                                              std::string_view what);
    // The checks and the common tail of every commit: the resource in the link's slot, its
    // advertisement sent and, for a split transfer, its next segment handed out. The link's
    // current id.
    std::expected<LinkId, ResourceError> install_prepared(const LinkId& given,
                                                          PreparedResource& prepared,
                                                          std::string_view what);
    // Puts segment `next` of the link's split transfer in the empty slot, advertises it and
    // hands out the one after it.
    void install_segment(const LinkId& link_id, Link& link, OutgoingResource next,
                         std::uint64_t now_ms);
    // Hands the segment after the one in the slot to the preparer, when there is one and a
    // segment to come.
    void hand_out_next_segment(const LinkId& link_id, Link& link, std::uint64_t now_ms);
    // Ends the link's outgoing transfer: a cancellation to the peer for a resource in flight,
    // and ResourceFailed under `hash`. The hash is taken by value: callers name it from the
    // transfer this call ends.
    void fail_outgoing_transfer(const LinkId& link_id, Link& link, const ResourceError& error,
                                Hash32 hash);
    Bytes take_spare_stream() { return std::exchange(spare_stream_, {}); }
    // Ends the link's outgoing transfer (Link::clear_outgoing_resource), its data freed with the
    // output rather than here: unmapping a large transfer's data takes milliseconds.
    void clear_outgoing_transfer(Link& link);
    void keep_spare_stream(Bytes stream);
    // Each request pending on the link whose timer runs starts it again from now.
    void refresh_pending_requests(const LinkId& link_id, std::uint64_t now_ms);
    // A resource whose every part arrived: assembled here, or handed to the assembler.
    void complete_incoming_resource(const LinkId& link_id, Link& link, IncomingResource resource,
                                    std::uint64_t now_ms);
    // An assembled resource (or its failure): proven, delivered, and handed to the request
    // layer. `request_id`, when given, is the hash of a request's body.
    void deliver_incoming_resource(const LinkId& link_id, Link& link, IncomingResource& resource,
                                   std::expected<AssembledResource, ResourceError> assembled,
                                   std::optional<Hash16> request_id, std::uint64_t now_ms);
    void watch_outgoing_resource(const LinkId& link_id, Link& link, std::uint64_t now_ms);
    void watch_incoming_resource(const LinkId& link_id, Link& link, std::uint64_t now_ms);
};

}  // namespace vorlane_core
