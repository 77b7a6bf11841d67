// The small enumerations a link record carries: its protocol state, what it does with
// received data and advertised resources, and the node's view of its establishment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vorlane_core {

enum class LinkState : std::uint8_t {
    Pending = 0,
    Handshake = 1,
    Active = 2,
    Stale = 3,
    Closed = 4,
};

std::string_view debug_string(LinkState s);

// What the link does with an advertised resource.
enum class ResourceStrategy : std::uint8_t {
    AcceptNone = 0,
    AcceptAll = 1,
    AcceptApp = 2,
};

// What the link does with a data packet it receives.
enum class ProofStrategy : std::uint8_t {
    ProveNone = 0x21,
    ProveApp = 0x22,
    ProveAll = 0x23,
};

namespace link_phase {
struct PendingOutgoing {
    std::uint64_t created_at_ms = 0;
    friend constexpr bool operator==(const PendingOutgoing&, const PendingOutgoing&) = default;
};
struct PendingIncoming {
    std::uint64_t proof_sent_at_ms = 0;
    friend constexpr bool operator==(const PendingIncoming&, const PendingIncoming&) = default;
};
struct Established {
    friend constexpr bool operator==(const Established&, const Established&) = default;
};
}  // namespace link_phase

// The node link table's view of a link's establishment, apart from its protocol state: the
// node times out a link whose phase time is too old.
using LinkPhase =
    std::variant<link_phase::PendingOutgoing, link_phase::PendingIncoming, link_phase::Established>;

// "PendingOutgoing { created_at_ms: 5 }", "PendingIncoming { proof_sent_at_ms: 5 }",
// "Established".
std::string debug_string(const LinkPhase& p);

}  // namespace vorlane_core
