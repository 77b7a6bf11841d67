// Tickets: a 16-byte value with an expiry that one Umbel endpoint hands another inside a message
// (field 12). The holder proves possession with a 16-byte stamp in place of a proof-of-work
// stamp: the first 16 bytes of SHA-256 over ticket | message id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/src/bytes.hpp"
#include "umbel/src/ids.hpp"
#include "umbel/src/message.hpp"

namespace vorlane_umbel {

using Ticket = std::array<std::uint8_t, 16>;

// The message field that carries a ticket.
inline constexpr std::int64_t kTicketFieldKey = 12;
// An issued ticket is still honoured this long past its expiry.
inline constexpr double kIssuedTicketGraceSecs = 432000.0;

struct ParsedTicket {
    double expiry = 0;
    Ticket ticket{};
};

// [expiry: any number, finite; ticket: bin of exactly 16 bytes], and nothing after it.
std::optional<ParsedTicket> parse_ticket_field(ByteView value);

// The router's memory of tickets: those it issued to each peer, the last one each peer gave it
// and when an issued one last reached its peer. Times are wall-clock seconds. Memory only; the
// router bounds admission of tickets from new sources by `ticket_count`.
class TicketRegistry {
public:
    struct Entry {
        Ticket ticket{};
        double expiry = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::map<DestinationHash, std::vector<Entry>> issued;
    std::map<DestinationHash, Entry> received;
    std::map<DestinationHash, double> delivered;

    // Entries of every issued list plus the keys of received and delivered; saturating.
    std::uint64_t ticket_count() const;
    void record_delivery(const DestinationHash& destination, double t);
    // Whether `stamp` proves one of the unexpired tickets issued to `source` for this message.
    bool ticket_validates(const DestinationHash& source, const MessageId& message_id,
                          ByteView stamp, double t) const;
    // Drops issued tickets 5 days past expiry and received ones at expiry; `delivered` stays.
    // True when the issued keys, issued entries or received keys changed in number.
    bool expire_tickets(double t);

    // Stores the ticket of a validly signed message from `source`, bounded by `max_tickets`
    // for sources not yet held. True when the stored pair changed (the caller then asks for
    // persistence).
    bool store_received(const Message& message, double t, std::uint64_t max_tickets);
    // The first ticket field of a delivered outbound message that matches a ticket issued to
    // its destination records the delivery at t.
    void record_delivered_message(const Message& message, double t);

    friend bool operator==(const TicketRegistry&, const TicketRegistry&) = default;
};

}  // namespace vorlane_umbel
