/*
 * Implements the helpers declared with the transport's shared records: name lookups for drop
 * reasons, interface modes, interface kinds and announce occasions, a printable form of a path
 * update, and two bounded containers. AnnounceQueue keeps a list of queued announces plus a hash
 * index from destination to list iterator; each method that changes the list updates the index in
 * the same step, and copies rebuild it. DepartedInterfaceNames pairs a map of names with a deque
 * of ids in departure order, so the oldest departure can be evicted at capacity. Mode parsing
 * trims Unicode white space with a small UTF-8 decoder before matching.
 */
#include "core/src/transport/types.hpp"

#include <algorithm>
#include <cctype>

namespace vorlane_core {

namespace {
struct DropNames {
    std::string_view keyword;
    std::string_view summary;
};
// Indexed by the DropReason number, so the rows must stay in enum order; the first string is the
// keyword, the second the summary counter name.
constexpr std::array<DropNames, kDropReasonCount> kDropNames{{
    {"overheard-transport-id", "overheard_transport_id"},
    {"invalid-announce", "invalid_announce"},
    {"plain-group-multihop", "plain_group_multihop"},
    {"no-path", "no_path"},
    {"ifac", "ifac"},
    {"duplicate", "duplicate"},
    {"announce-over-max-hops", "announce_over_max_hops"},
    {"announce-replay", "announce_replay"},
    {"announce-rate-limited", "announce_rate_limited"},
    {"ingress-burst-announce", "ingress_burst_announce"},
    {"lrproof-invalid", "lrproof_invalid"},
    {"lrproof-no-link", "lrproof_no_link"},
    {"link-data-no-link", "link_data_no_link"},
    {"link-repeat-echo", "link_repeat_echo"},
    {"forward-max-hops", "forward_max_hops"},
    {"blackholed-announce", "blackholed_announce"},
    {"single-decrypt-fail", "single_decrypt_fail"},
    {"group-decrypt-fail", "group_decrypt_fail"},
    {"unknown-context", "unknown_context"},
    {"no-such-interface", "no_such_interface"},
    {"next-hop-is-requestor", "next_hop_is_requestor"},
    {"announce-too-large", "announce_too_large"},
    {"pending-link-evicted", "pending_link_evicted"},
}};

// Takes decoded code points, not bytes, so multi-byte spaces such as U+3000 are only recognised
// after decode_at.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence at `s[at]`; gives the code point and its length (1 for a
// malformed byte, which is never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
    // Reads relative to `at`; continuation bytes are read only after the length check below has
    // confirmed they lie inside `s`.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    unsigned char c = b(0);
    // The lead byte fixes the length, e.g. 0xC3 has top three bits 110, giving 2; a stray
    // continuation byte or an invalid lead gives 0.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || at + len > s.size()) return {0xFFFD, 1};
    // Keeps only the payload bits of the lead byte: for 0xC3 0xA9, 0xC3 & (0x7F >> 2) is 0x03,
    // then (0x03 << 6) | 0x29 gives U+00E9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        // A bad continuation byte yields length 1 so the caller advances one byte and
        // resynchronises.
        if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = cp << 6 | (b(i) & 0x3F);
    }
    return {cp, len};
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [cp, len] = decode_at(s, begin);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    // Scan forward so multi-byte characters are decoded from their start.
    std::size_t end = begin, at = begin;
    while (at < s.size()) {
        auto [cp, len] = decode_at(s, at);
        at += len;
        if (!is_white_space(cp)) end = at;
    }
    return s.substr(begin, end - begin);
}
}  // namespace

AnnounceQueue::AnnounceQueue(const AnnounceQueue& other) : entries_(other.entries_) {
    // The copied list's iterators belong to `other`, so the index must be rebuilt against this
    // object's own nodes.
    reindex();
}

AnnounceQueue& AnnounceQueue::operator=(const AnnounceQueue& other) {
    if (this != &other) {
        entries_ = other.entries_;
        reindex();
    }
    return *this;
}

void AnnounceQueue::reindex() {
    index_.clear();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        index_.emplace(it->destination, it);
}

QueuedAnnounce* AnnounceQueue::find(const DestinationHash& destination) {
    auto it = index_.find(destination);
    return it == index_.end() ? nullptr : &*it->second;
}

bool AnnounceQueue::push_back(QueuedAnnounce announce) {
    if (index_.contains(announce.destination)) return false;
    // Saved before the move, since `announce` is emptied by moving it into the list.
    const DestinationHash destination = announce.destination;
    entries_.push_back(std::move(announce));
    index_.emplace(destination, std::prev(entries_.end()));
    return true;
}

QueuedAnnounce AnnounceQueue::take(const_iterator at) {
    // The index entry goes first, while `at` still holds the destination; after the move below it
    // would be read from a moved-from record.
    index_.erase(at->destination);
    // Erasing the empty range [at, at) gives the same position as a mutable iterator.
    auto it = entries_.erase(at, at);
    QueuedAnnounce out = std::move(*it);
    entries_.erase(it);
    return out;
}

void AnnounceQueue::clear() {
    entries_.clear();
    index_.clear();
}

void DepartedInterfaceNames::insert(InterfaceId id, std::string name) {
    // Removing first means re-inserting an id moves it to the newest position instead of leaving a
    // duplicate in `order_`.
    erase(id);
    // At 256 names the oldest departure is dropped before the new one is added, so the size never
    // exceeds kCapacity.
    if (order_.size() >= kCapacity) {
        names_.erase(order_.front());
        order_.pop_front();
    }
    names_.emplace(id, std::move(name));
    order_.push_back(id);
}

void DepartedInterfaceNames::erase(InterfaceId id) {
    if (names_.erase(id) == 0) return;
    // `names_` and `order_` hold the same ids, so once the map erase succeeded the id is in the
    // deque; the search is linear in at most 256 entries.
    order_.erase(std::find(order_.begin(), order_.end(), id));
}

const std::string* DepartedInterfaceNames::find(InterfaceId id) const {
    auto it = names_.find(id);
    return it == names_.end() ? nullptr : &it->second;
}

std::string_view drop_keyword(DropReason r) {
    // The modulo keeps any value in bounds: a reason numbered 23 would read row 0.
    return kDropNames[static_cast<std::size_t>(r) % kDropReasonCount].keyword;
}

std::string_view drop_summary_field(DropReason r) {
    return kDropNames[static_cast<std::size_t>(r) % kDropReasonCount].summary;
}

std::uint8_t interface_mode_from_name(std::string_view name) {
    // Only ASCII letters are lower-cased; any other byte is left unchanged, so a name with
    // non-ASCII letters matches no mode. For example " PTP " becomes "ptp" and returns 2.
    std::string lower(trim_unicode(name));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "full") return 1;
    if (lower == "ptp" || lower == "pointtopoint") return 2;
    if (lower == "ap" || lower == "accesspoint" || lower == "access_point") return 3;
    if (lower == "roaming") return 4;
    if (lower == "boundary") return 5;
    if (lower == "gw" || lower == "gateway") return 6;
    return 0;
}

std::string_view interface_mode_display_name(std::uint8_t mode) {
    switch (mode) {
        case 1:
            return "Full";
        case 2:
            return "Point-to-Point";
        case 3:
            return "Access Point";
        case 4:
            return "Roaming";
        case 5:
            return "Boundary";
        case 6:
            return "Gateway";
        default:
            return "";
    }
}

// Matching is exact and case-sensitive; no type name yields 8, and anything unlisted yields
// kInterfaceKindNone (11).
std::uint8_t interface_kind_from_type_name(std::string_view t) {
    if (t == "TCPClientInterface" || t == "TCPServerInterface") return 0;
    if (t == "UDPInterface") return 1;
    if (t == "I2PInterface") return 2;
    if (t == "SerialInterface") return 3;
    if (t == "ErmoInterface" || t == "ErmoMultiInterface") return 4;
    if (t == "KISSInterface" || t == "AX25KISSInterface") return 5;
    if (t == "LocalInterface" || t == "LocalServerInterface" || t == "LocalClientInterface")
        return 6;
    if (t == "PipeInterface") return 7;
    if (t == "AutoInterface") return 9;
    if (t == "BLEInterface") return 10;
    return kInterfaceKindNone;
}

std::string_view occasion_name(std::uint8_t occasion) {
    // 5 and 6 print like 0 and 1, and any unlisted number prints as "transit".
    switch (occasion) {
        case 0:
        case 5:
            return "transit";
        case 1:
        case 6:
            return "local";
        case 2:
            return "uncapped";
        case 3:
            return "path-response";
        case 4:
            return "reoffer";
        default:
            return "transit";
    }
}

std::string debug_string(const PathUpdate& u) {
    struct Visitor {
        std::string operator()(const path_update::NoEntry&) const { return "NoEntry"; }
        std::string operator()(const path_update::Unchanged& v) const {
            // Doubled braces print literal braces in the format string.
            return fmt::format("Unchanged {{ hops: {} }}", v.hops);
        }
        std::string operator()(const path_update::Adopted& v) const {
            return fmt::format("Adopted {{ before: {}, after: {} }}", v.before, v.after);
        }
        std::string operator()(const path_update::HeldForNextHop& v) const {
            return fmt::format("HeldForNextHop {{ hops: {}, refused: {} }}", v.hops, v.refused);
        }
    };
    return std::visit(Visitor{}, u);
}

}  // namespace vorlane_core
