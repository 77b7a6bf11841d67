/*
 * Renders a PropagationUploadError as its kind's name, or as Name(detail) using the core library's
 * debug_string of the carried error. It is compiled only when the router vocabulary header is
 * absent; otherwise that header and its source supply this function.
 */
#include "umbel/src/router/upload_error.hpp"

#if !__has_include("umbel/src/router/vocabulary.hpp")

namespace vorlane_umbel {

std::string debug_string(const PropagationUploadError& e) {
    static constexpr std::string_view kNames[] = {
        "InvalidDestination", "Destination", "UnknownNode", "LinkUnavailable",
        "UploadInProgress",   "Request",     "Resource",    "Send"};
    // Names follow Kind's declaration order, because the kind's value is the index.
    const std::string_view name = kNames[static_cast<std::size_t>(e.kind)];
    return std::visit(
        [&](const auto& c) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>)
                return std::string(name);
            else
                return fmt::format("{}({})", name, vorlane_core::debug_string(c));
        },
        e.detail);
}

}  // namespace vorlane_umbel

#endif
