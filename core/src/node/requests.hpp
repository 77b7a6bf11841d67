// Requests over links as the node core keeps them: the handlers it answers for and the
// requests it sent whose response is awaited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

// Who may call a request path.
struct RequestPolicy {
    enum class Kind : std::uint8_t { AllowNone, AllowAll, AllowList };
    Kind kind = Kind::AllowNone;
    // AllowList only; empty admits nobody.
    std::vector<IdentityHash> allowed;
    friend bool operator==(const RequestPolicy&, const RequestPolicy&) = default;
};

struct RequestHandler {
    std::string path;
    RequestPolicy policy;
};

struct PendingRequest {
    // When the response timeout started; absent while the request body travels as a resource.
    std::optional<std::uint64_t> sent_at_ms;
    LinkId link_id;
    Hash16 request_id{};
    std::uint64_t timeout_ms = 0;
    friend bool operator==(const PendingRequest&, const PendingRequest&) = default;
};

// A request's time-out when its sender gives none, from the link's RTT: long enough for the
// request, the handler and a response resource's first round on a slow path.
inline std::uint64_t default_request_timeout_ms(std::uint64_t rtt_ms) {
    return sat_add(sat_mul(rtt_ms, 6), 11'250);
}

}  // namespace vorlane_core
