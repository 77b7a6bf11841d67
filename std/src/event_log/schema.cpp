/*
 * Holds, for each event kind, the field names an event of that kind must carry, and checks a
 * parsed event line against them. Each name list is a constexpr array of string views at namespace
 * scope, so the spans in EVENT_SCHEMA point at storage that lives for the whole process.
 * event_schema_violation walks EVENT_SCHEMA and then the caller's extra rows. It stops at the
 * first row of the line's kind that the line satisfies; failing that, it builds one violation line
 * from the closest row. A row given an empty list is satisfied by any event of its kind, so those
 * kinds never produce a violation.
 */
#include "std/src/event_log/schema.hpp"

#include <algorithm>
#include <vector>

namespace vorlane_std {

namespace {

// Required fields. Kinds whose emitters are not part of this tree yet have empty rows; a kind
// gets its names when its emitter lands, from the fields the emitter always writes (a field
// written only sometimes, such as a next hop that may be absent, is not required).
constexpr std::string_view kPktRx[] = {"iface", "type", "dst", "hops", "len", "ph"};
// PKT_TX requires no destination or type, unlike PKT_RX. Only missing names are counted and extra
// fields are never examined, so a transmit event that also writes them still passes.
constexpr std::string_view kPktTx[] = {"iface", "hops", "len", "ph"};
constexpr std::string_view kAnnRx[] = {"dst", "hops", "iface", "path_response"};
// Both ok and reason are required, so an add that did not succeed must still carry a reason field,
// and one that did must carry it too.
constexpr std::string_view kPathAdd[] = {"dst",    "hops", "iface",    "source",
                                         "reason", "ok",   "table_len"};
constexpr std::string_view kPathRebalance[] = {"dst", "from", "to"};
// The held variant has no "to" and needs refused, next_hop and iface besides dst and from, so a
// line carrying only PATH_REBALANCE's names fails this kind.
constexpr std::string_view kPathRebalanceHeld[] = {"dst", "from", "refused", "next_hop", "iface"};
constexpr std::string_view kPktLocal[] = {"dst", "iface", "matched"};
constexpr std::string_view kAnnounceLearnedNotRelayed[] = {"dst", "closed", "discovery"};
constexpr std::string_view kOutboundRoute[] = {"dst", "iface", "next_hop", "online"};
constexpr std::string_view kOutboundWithheld[] = {"dst", "iface", "next_hop", "reason"};
// First of two PKT_DROP rows: a drop that names its inbound interface, its destination and its
// type.
constexpr std::string_view kPktDrop[] = {"dst", "hops", "iface_in", "ph", "reason", "type"};
// Second PKT_DROP row, with iface_out and len in place of dst, iface_in and type. A PKT_DROP line
// passes if it satisfies either row. If it satisfies neither, the violation lists the names
// missing from whichever row misses fewer.
constexpr std::string_view kPktDrop2[] = {"hops", "iface_out", "len", "ph", "reason"};
// Both interfaces are required, so a forward event must name where the packet came in and where it
// went out.
constexpr std::string_view kPktForward[] = {"ph", "dst", "type", "hops", "iface_in", "iface_out"};
constexpr std::string_view kDedupDrop[] = {"ph", "dst", "iface", "type", "context"};
constexpr std::string_view kIdentity[] = {"node"};
constexpr std::string_view kPathLookup[] = {"dst", "found"};
constexpr std::string_view kPathTable[] = {"size"};
constexpr std::string_view kPathTableEntry[] = {"dst", "hops", "iface", "next_hop",
                                                "expires_in_ms"};
constexpr std::string_view kProofGen[] = {"for_pkt", "to_dst"};
constexpr std::string_view kProofSend[] = {"pkt", "iface"};
constexpr std::string_view kReverseAdd[] = {"pkt_hash", "in_iface", "out_iface"};
constexpr std::string_view kEventChannelFull[] = {"queue_capacity", "dropped_event_type"};
constexpr std::string_view kAnnTx[] = {"occasion", "dst", "hops", "iface"};
constexpr std::string_view kAnnTxSuppressed[] = {"dst", "hops", "iface", "suppressed", "reason"};
constexpr std::string_view kAnnHeld[] = {"dst", "hops", "iface", "held"};
constexpr std::string_view kRequestRx[] = {"link", "path_hash", "request_id"};
constexpr std::string_view kResponseTx[] = {"len", "link", "request_id"};
// Every reason counter plus total is required on every summary, so an emitter must write each
// counter even when its count is zero. Adding a name here makes every summary that lacks it a
// violation.
constexpr std::string_view kPktDropSummary[] = {"overheard_transport_id",
                                                "invalid_announce",
                                                "plain_group_multihop",
                                                "no_path",
                                                "ifac",
                                                "duplicate",
                                                "announce_over_max_hops",
                                                "announce_replay",
                                                "announce_rate_limited",
                                                "ingress_burst_announce",
                                                "lrproof_invalid",
                                                "lrproof_no_link",
                                                "link_data_no_link",
                                                "link_repeat_echo",
                                                "forward_max_hops",
                                                "blackholed_announce",
                                                "single_decrypt_fail",
                                                "group_decrypt_fail",
                                                "unknown_context",
                                                "no_such_interface",
                                                "next_hop_is_requestor",
                                                "total",
                                                "lr_local_client_redirect",
                                                "path_request_pending_suppressed",
                                                "path_request_retry_withheld"};
constexpr std::string_view kPnAccept[] = {"tid", "dst", "bytes", "value", "dup", "via"};
constexpr std::string_view kPnGet[] = {"dst", "form", "count", "bytes", "purged"};
constexpr std::string_view kPnEvict[] = {"tid", "bytes", "age_s", "reason"};
constexpr std::string_view kPnReject[] = {"reason", "via"};
constexpr std::string_view kPnIdentityCreated[] = {"path", "propagation"};
constexpr std::string_view kTunnelSynthesizeSent[] = {"tunnel", "iface"};
constexpr std::string_view kTunnelEstablished[] = {"tunnel", "iface"};
constexpr std::string_view kTunnelReappeared[] = {"tunnel", "iface", "paths"};
constexpr std::string_view kTunnelVoided[] = {"tunnel", "iface"};
constexpr std::string_view kTunnelPathAssociated[] = {"dst", "tunnel"};
constexpr std::string_view kPathRestored[] = {"dst", "hops", "iface", "next_hop", "source"};
constexpr std::string_view kLinkEntrySet[] = {"dst", "remaining_hops", "packet_hops", "recv",
                                              "next_hop"};
constexpr std::string_view kLinkEntryExpired[] = {"link", "validated", "age_ms", "deadline_ms"};
constexpr std::string_view kLrLocalRedirect[] = {"dst", "iface_in", "client"};
constexpr std::string_view kAnnSlow[] = {"ms", "iface", "from_held"};
constexpr std::string_view kPathSolicit[] = {"dst", "iface_in", "reason"};
constexpr std::string_view kPktLocalDrop[] = {"dst",          "iface",    "type",  "hops",
                                              "transport_id", "expected", "reason"};
constexpr std::string_view kPrReorig[] = {"dst", "iface_in", "iface_out", "peers"};
constexpr std::string_view kPrPendingSuppressed[] = {"dst", "iface_in", "requesters"};
constexpr std::string_view kPrRetryWithheld[] = {"dst", "iface_req"};
constexpr std::string_view kMgmtAnnTx[] = {"dst", "iface"};
// Lookup is by the literal name, so these short names must match the emitter's field names
// exactly.
constexpr std::string_view kResourceRw[] = {"rh", "round", "window", "wmax", "rate", "outst", "t"};
constexpr std::string_view kCoreStall[] = {"ms"};
// BLE_TX_GAP has two rows, one with link and one with addr. An event needs one of the two,
// together with iface and waited_ms.
constexpr std::string_view kBleTxGap[] = {"iface", "link", "waited_ms"};
constexpr std::string_view kBleTxGap2[] = {"iface", "addr", "waited_ms"};

}  // namespace

// In the order the kinds were introduced; a kind named twice has two alternative rows.
const std::array<EventSchemaRow, 119> EVENT_SCHEMA = {{
    {"PKT_RX", kPktRx},
    {"PKT_TX", kPktTx},
    {"ANN_RX", kAnnRx},
    {"PATH_ADD", kPathAdd},
    {"PATH_REBALANCE", kPathRebalance},
    {"PATH_REBALANCE_HELD", kPathRebalanceHeld},
    {"PKT_LOCAL", kPktLocal},
    {"ANNOUNCE_LEARNED_NOT_RELAYED", kAnnounceLearnedNotRelayed},
    {"OUTBOUND_ROUTE", kOutboundRoute},
    {"OUTBOUND_WITHHELD", kOutboundWithheld},
    {"PKT_DROP", kPktDrop},
    {"PKT_DROP", kPktDrop2},
    {"PKT_FORWARD", kPktForward},
    {"DEDUP_DROP", kDedupDrop},
    {"SILENCE_VARKBOX_ENTER", {}},
    {"SILENCE_VARKBOX_EXIT", {}},
    {"EMB_EVICT", {}},
    {"EMB_INSERT_FAIL", {}},
    {"IDENTITY", kIdentity},
    {"PATH_LOOKUP", kPathLookup},
    {"PATH_TABLE", kPathTable},
    {"PATH_TABLE_ENTRY", kPathTableEntry},
    {"PROOF_GEN", kProofGen},
    {"PROOF_SEND", kProofSend},
    {"REVERSE_ADD", kReverseAdd},
    {"EVENT_CHANNEL_FULL", kEventChannelFull},
    {"EVENT_CHANNEL_CLOSED", {}},
    {"CONTROL_PLANE_OVERFLOW", {}},
    {"ANN_TX", kAnnTx},
    {"ANN_TX_SUPPRESSED", kAnnTxSuppressed},
    {"DUTY_HOLD", {}},
    {"ANN_HELD", kAnnHeld},
    {"LINK_LOCAL", {}},
    {"REQUEST_RX", kRequestRx},
    {"RESPONSE_TX", kResponseTx},
    {"PKT_DROP_SUMMARY", kPktDropSummary},
    {"BLE_SCAN_DECISION", {}},
    {"BLE_LINK_UP", {}},
    {"BLE_LINK_DOWN", {}},
    {"BLE_LINK_DUP", {}},
    {"BLE_LINK_REPLACED", {}},
    {"BLE_LINK_NOT_ADMITTED", {}},
    {"BLE_LINK_SELF", {}},
    {"BLE_TX_FANOUT_DROP", {}},
    {"BLE_TX_ROUTE", {}},
    {"BLE_TX_FLOOD", {}},
    {"BLE_TX_ROUTE_MISS", {}},
    {"BLE_RX_ABANDON", {}},
    {"ERMO_TX_GATED", {}},
    {"ERMO_TX_RELEASED", {}},
    {"ERMO_TX_QUEUE_DROP", {}},
    {"ERMO_TX_QUEUE_DROP", {}},
    {"CORVIX_SENDER", {}},
    {"CORVIX_ATTACHED", {}},
    {"CORVIX_RESOLVED", {}},
    {"CORVIX_ENQUEUED", {}},
    {"CORVIX_STATE", {}},
    {"CORVIX_DONE", {}},
    {"CORVIX_VIA", {}},
    {"CORVIX_PN", {}},
    {"CORVIX_FETCHED", {}},
    {"CORVIX_SYNC_DONE", {}},
    {"PN_ACCEPT", kPnAccept},
    {"PN_GET", kPnGet},
    {"PN_EVICT", kPnEvict},
    {"PN_PEER", {}},
    {"PN_OFFER", {}},
    {"PN_SYNC", {}},
    {"PN_STORE", {}},
    {"PN_REJECT", kPnReject},
    {"PN_MAILBOX", {}},
    {"PN_IDENTITY_CREATED", kPnIdentityCreated},
    {"TUNNEL_SYNTHESIZE_SENT", kTunnelSynthesizeSent},
    {"TUNNEL_ESTABLISHED", kTunnelEstablished},
    {"TUNNEL_REAPPEARED", kTunnelReappeared},
    {"TUNNEL_VOIDED", kTunnelVoided},
    {"TUNNEL_PATH_ASSOCIATED", kTunnelPathAssociated},
    {"PATH_RESTORED", kPathRestored},
    {"LINK_ENTRY_SET", kLinkEntrySet},
    {"LINK_ENTRY_EXPIRED", kLinkEntryExpired},
    {"LR_LOCAL_REDIRECT", kLrLocalRedirect},
    {"ANN_SLOW", kAnnSlow},
    {"PATH_SOLICIT", kPathSolicit},
    {"PKT_LOCAL_DROP", kPktLocalDrop},
    {"PR_REORIG", kPrReorig},
    {"PR_PENDING_SUPPRESSED", kPrPendingSuppressed},
    {"PR_RETRY_WITHHELD", kPrRetryWithheld},
    {"MGMT_ANN_TX", kMgmtAnnTx},
    {"RESOURCE_TX_STATE", {}},
    {"RESOURCE_REQ_RX", {}},
    {"RESOURCE_REQ_NO_MATCH", {}},
    {"RESOURCE_REQ_ERR", {}},
    {"RESOURCE_REQ_DROP", {}},
    {"RESOURCE_REQ_AGAIN", {}},
    {"RESOURCE_PART_RX", {}},
    {"RESOURCE_PART_REJECT", {}},
    {"RESOURCE_PART_REJECT", {}},
    {"RESOURCE_PART_DROP", {}},
    {"RESOURCE_RW", kResourceRw},
    {"ANNOUNCE_TX", {}},
    {"ANNOUNCE_WITHHELD", {}},
    {"CORE_STALL", kCoreStall},
    {"CORE_PROCESSOR_OVER_BUDGET", {}},
    {"CORE_PROCESSOR_PANICKED", {}},
    {"LOCK_DEPTH_OVERFLOW", {}},
    {"REENTRANT_LOCK", {}},
    {"ERMO_VPORT_DEREGISTERED", {}},
    {"BLE_ADV_GATE", {}},
    {"BLE_DIAL_NOT_ALLOWED", {}},
    {"BLE_CHURN_LEDGER", {}},
    {"BLE_CHURN_LEDGER", {}},
    {"BLE_DIAL_QUEUE", {}},
    {"BLE_PEER_UP", {}},
    {"BLE_PEER_LOST", {}},
    {"BLE_SCAN_FALLBACK", {}},
    {"BLE_SCAN_WINDOW", {}},
    {"BLE_TX_GAP", kBleTxGap},
    {"BLE_TX_GAP", kBleTxGap2},
    {"HELPER_TICK", {}},
}};

// caller and t are only placed into the violation line; they play no part in the check.
std::optional<std::string> event_schema_violation(const EventLines& lines,
                                                  std::span<const EventSchemaRow> extra_rows,
                                                  std::string_view caller, std::uint64_t t) {
    // matched records that some row named the line's kind; best holds the missing names of the
    // closest such row seen so far.
    bool matched = false;
    std::vector<std::string_view> best;
    std::vector<std::string_view> missing;
    // Returns true when the row is of the line's kind and every required name is present. A row of
    // another kind returns false and leaves matched and best untouched.
    auto check = [&](const EventSchemaRow& row) {
        if (row.kind != lines.kind) return false;
        // One vector is reused for every row, so it must be cleared here; otherwise names from an
        // earlier row would count against this one.
        missing.clear();
        for (std::string_view name : row.required)
            if (!lines.field(name)) missing.push_back(name);
        if (missing.empty()) return true;
        // The first row of the kind always sets best; a later row replaces it only when strictly
        // fewer names are missing, so on a tie the earlier row wins, with EVENT_SCHEMA before
        // extra_rows. Example: a PKT_DROP line with hops, len, ph and reason misses dst, iface_in
        // and type from the first row (3) but only iface_out from the second (1), so best becomes
        // [iface_out].
        if (!matched || missing.size() < best.size()) best = missing;
        matched = true;
        return false;
    };
    // EVENT_SCHEMA is searched first. extra_rows can add kinds the table lacks or another shape
    // for a kind it has, and satisfying a row in either list passes.
    for (const auto& row : EVENT_SCHEMA)
        if (check(row)) return std::nullopt;
    for (const auto& row : extra_rows)
        if (check(row)) return std::nullopt;
    // No row in either list names this kind, so a line of an unknown kind is not checked.
    if (!matched) return std::nullopt;
    // Gives, for example, "EVENT_SCHEMA_VIOLATION event=PKT_DROP missing=[iface_out] caller=test
    // t=12"; missing names are joined by commas with no spaces.
    return fmt::format("EVENT_SCHEMA_VIOLATION event={} missing=[{}] caller={} t={}", lines.kind,
                       fmt::join(best, ","), caller, t);
}

}  // namespace vorlane_std
