/*
 * Decodes ticket message fields and keeps the TicketRegistry's three maps in step with message
 * traffic: the tickets issued to each destination, the one ticket last received from each source,
 * and the time an issued ticket last came back on a delivered message. store_received and
 * record_delivered_message both run parse_ticket_field on fields with key kTicketFieldKey before
 * touching the maps. ticket_validates checks an inbound stamp against the issued lists, and
 * expire_tickets prunes both ticket maps by wall-clock time. ticket_count sums all three maps and
 * caps admission of new received sources.
 */
#include "umbel/src/router/tickets.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/src/crypto/sha256.hpp"
#include "umbel/src/msgpack.hpp"

namespace vorlane_umbel {

namespace mp = msgpack;

// Accepts only a two-element array holding a finite number and then a 16-byte bin, ending the
// buffer; any other shape returns nullopt. The number is read through as_f64, so an integer expiry
// 100 becomes 100.0.
std::optional<ParsedTicket> parse_ticket_field(ByteView value) {
    std::uint64_t pos = 0;
    auto count = mp::read_array_len(value, pos);
    if (!count || *count != 2) return std::nullopt;
    auto expiry = mp::read_number(value, pos);
    if (!expiry) return std::nullopt;
    const double e = expiry->as_f64();
    if (!std::isfinite(e)) return std::nullopt;
    auto bin = mp::read_bin(value, pos);
    // The position check rejects bytes after the array, which the element count alone cannot
    // catch.
    if (!bin || bin->size() != 16 || pos != value.size()) return std::nullopt;
    ParsedTicket out;
    out.expiry = e;
    std::memcpy(out.ticket.data(), bin->data(), 16);
    return out;
}

namespace {

// Clamps at the uint64 maximum instead of wrapping: when b exceeds max - a the sum would overflow,
// so a = max - 1, b = 5 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Counts Entry items rather than destinations, so two peers holding 3 and 2 tickets give 5.
std::uint64_t issued_entries(
    const std::map<DestinationHash, std::vector<TicketRegistry::Entry>>& m) {
    std::uint64_t n = 0;
    for (const auto& [_, list] : m)
        n = saturating_add(n, list.size());
    return n;
}

}  // namespace

// A destination present in all three maps with one issued ticket counts once per map, giving 3.
std::uint64_t TicketRegistry::ticket_count() const {
    return saturating_add(saturating_add(issued_entries(issued), received.size()),
                          delivered.size());
}

// Overwrites any earlier time, so only the latest delivery per destination is kept; expire_tickets
// leaves this map untouched.
void TicketRegistry::record_delivery(const DestinationHash& destination, double t) {
    delivered[destination] = t;
}

bool TicketRegistry::ticket_validates(const DestinationHash& source, const MessageId& message_id,
                                      ByteView stamp, double t) const {
    // Rejects any stamp other than 16 bytes, and a NaN or infinite time, before any hashing.
    if (stamp.size() != 16 || !std::isfinite(t)) return false;
    auto it = issued.find(source);
    if (it == issued.end()) return false;
    // Bytes 0-15 take each candidate ticket and bytes 16-47 the 32-byte message id; only the
    // ticket part changes per entry, so the id is copied once.
    std::array<std::uint8_t, 48> material{};
    std::memcpy(material.data() + 16, message_id.data(), 32);
    for (const auto& entry : it->second) {
        // An entry with expiry 100 validates at t = 99.9 but not at t = 100; no grace period
        // applies here, unlike in expire_tickets.
        if (!std::isfinite(entry.expiry) || !(t < entry.expiry)) continue;
        std::memcpy(material.data(), entry.ticket.data(), 16);
        const auto proof = vorlane_core::crypto::truncated_hash(material);
        if (std::equal(proof.begin(), proof.end(), stamp.begin())) return true;
    }
    return false;
}

// Sizes are captured first so the return value can report whether anything was removed.
bool TicketRegistry::expire_tickets(double t) {
    const std::size_t keys_before = issued.size();
    const std::uint64_t entries_before = issued_entries(issued);
    const std::size_t received_before = received.size();
    for (auto it = issued.begin(); it != issued.end();) {
        auto& list = it->second;
        std::erase_if(list,
                      [t](const Entry& e) { return !(e.expiry + kIssuedTicketGraceSecs > t); });
        // Erasing emptied destinations keeps issued free of empty lists; erase returns the next
        // iterator, so the loop stays valid.
        it = list.empty() ? issued.erase(it) : std::next(it);
    }
    // Received tickets get no grace: expiry 1000 is dropped at t = 1000, and a NaN expiry is
    // dropped too.
    std::erase_if(received, [t](const auto& kv) { return !(t < kv.second.expiry); });
    // Comparing entry totals as well as key counts catches removals that leave every destination
    // with at least one ticket.
    return issued.size() != keys_before || issued_entries(issued) != entries_before ||
           received.size() != received_before;
}

// Only the first field with the ticket key is looked at; if it is malformed, false is returned
// even when a later field would parse.
bool TicketRegistry::store_received(const Message& message, double t, std::uint64_t max_tickets) {
    auto field = std::find_if(message.fields.begin(), message.fields.end(),
                              [](const MessageField& f) { return f.key == kTicketFieldKey; });
    if (field == message.fields.end()) return false;
    auto parsed = parse_ticket_field(field->value);
    if (!parsed) return false;
    auto held = received.find(message.source_hash);
    // The cap applies only to a source not yet in received, so it never stops a held source from
    // replacing its ticket; with max_tickets 10 and ticket_count 10 a new source is refused.
    if (held == received.end() && ticket_count() >= max_tickets) return false;
    if (!(std::isfinite(parsed->expiry) && std::isfinite(t) && t < parsed->expiry)) return false;
    const Entry entry{parsed->ticket, parsed->expiry};
    // Re-sending the same ticket and expiry returns false, so the caller asks for no persistence.
    if (held != received.end() && held->second == entry) return false;
    received[message.source_hash] = entry;
    return true;
}

// Unlike store_received, every ticket field is tried in order, malformed ones skipped.
void TicketRegistry::record_delivered_message(const Message& message, double t) {
    for (const auto& f : message.fields) {
        if (f.key != kTicketFieldKey) continue;
        auto parsed = parse_ticket_field(f.value);
        if (!parsed) continue;
        auto it = issued.find(message.destination_hash);
        if (it == issued.end()) continue;
        const bool match = std::any_of(it->second.begin(), it->second.end(), [&](const Entry& e) {
            // Expiries compare as doubles, so an issued expiry 100.0 matches a field carrying the
            // integer 100.
            return e.expiry == parsed->expiry && e.ticket == parsed->ticket;
        });
        if (match) {
            record_delivery(message.destination_hash, t);
            // Returning here records at most one delivery per message.
            return;
        }
    }
}

}  // namespace vorlane_umbel
