// Why the propagation client could not open, use or identify on a link to a propagation node.
// The router wraps it in its own error when it hands it on; log lines show the debug form:
// the variant name, and the node core's error in parentheses where one is carried
// ("Request(LinkNotActive)", "Send(Busy)").
#pragma once

// The router's vocabulary, once present, holds this same error; the definition here stands in
// for it until then.
#if __has_include("umbel/src/router/vocabulary.hpp")
#include "umbel/src/router/vocabulary.hpp"
#else

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/src/destination.hpp"
#include "core/src/errors.hpp"
#include "core/src/resource/error.hpp"

namespace vorlane_umbel {

struct PropagationUploadError {
    enum class Kind : std::uint8_t {
        // The local identity to present on the link is not available.
        InvalidDestination,
        Destination,
        // No identity is known for the node.
        UnknownNode,
        // No tracked, active link.
        LinkUnavailable,
        // The link already carries an upload, or the message is already in flight.
        UploadInProgress,
        // The node core refused to send the request.
        Request,
        // The node core refused to start the resource.
        Resource,
        // The node core's send error.
        Send,
    };
    Kind kind = Kind::InvalidDestination;
    std::variant<std::monostate, vorlane_core::DestinationError, vorlane_core::LinkRequestError,
                 vorlane_core::ResourceError, vorlane_core::NodeSendError>
        detail;

    static PropagationUploadError plain(Kind k) { return {k, std::monostate{}}; }
    static PropagationUploadError destination(vorlane_core::DestinationError e) {
        return {Kind::Destination, e};
    }
    static PropagationUploadError request(vorlane_core::LinkRequestError e) {
        return {Kind::Request, e};
    }
    static PropagationUploadError resource(vorlane_core::ResourceError e) {
        return {Kind::Resource, e};
    }
    static PropagationUploadError send(vorlane_core::NodeSendError e) { return {Kind::Send, e}; }

    friend bool operator==(const PropagationUploadError&, const PropagationUploadError&) = default;
};
std::string debug_string(const PropagationUploadError& e);

}  // namespace vorlane_umbel

template <>
struct fmt::formatter<vorlane_umbel::PropagationUploadError> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') ++it;
        return it;
    }
    auto format(const vorlane_umbel::PropagationUploadError& v, fmt::format_context& ctx) const {
        std::string s = vorlane_umbel::debug_string(v);
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};

#endif
