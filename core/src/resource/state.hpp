// The lifecycle of a transfer as either end sees it, and what a resource's watchdog asks
// its caller to do.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/resource/error.hpp"

namespace vorlane_core {

enum class ResourceState : std::uint8_t {
    None = 0,
    Queued = 1,
    // Sender: advertisement sent, no request yet.
    Advertised = 2,
    Transferring = 3,
    // Sender: every part sent, waiting for the proof.
    AwaitingProof = 4,
    // Receiver: every part here, not yet joined and verified.
    Assembling = 5,
    Complete = 6,
    Failed = 7,
    // Receiver: the assembled data did not match the resource hash.
    Corrupt = 8,
};

constexpr std::string_view debug_string(ResourceState s) {
    switch (s) {
        case ResourceState::None:
            return "None";
        case ResourceState::Queued:
            return "Queued";
        case ResourceState::Advertised:
            return "Advertised";
        case ResourceState::Transferring:
            return "Transferring";
        case ResourceState::AwaitingProof:
            return "AwaitingProof";
        case ResourceState::Assembling:
            return "Assembling";
        case ResourceState::Complete:
            return "Complete";
        case ResourceState::Failed:
            return "Failed";
        case ResourceState::Corrupt:
            return "Corrupt";
    }
    return "";
}
constexpr std::string_view to_string(ResourceState s) {
    return debug_string(s);
}

// The result of a resource watchdog.
struct ResourceTimeoutAction {
    enum class Kind : std::uint8_t {
        // Nothing due.
        Idle,
        // Send `bytes` again: the sender's advertisement or the receiver's part request.
        Send,
        // Sender only: `bytes` holds the resource hash then the expected proof (64 bytes).
        QueryProof,
        // Give the transfer up with `error`.
        Fail,
    };
    Kind kind = Kind::Idle;
    Bytes bytes;
    ResourceError error;

    static ResourceTimeoutAction idle() { return {}; }
    static ResourceTimeoutAction send(Bytes b) { return {Kind::Send, std::move(b), {}}; }
    static ResourceTimeoutAction query_proof(Bytes b) {
        return {Kind::QueryProof, std::move(b), {}};
    }
    static ResourceTimeoutAction fail(ResourceError e) { return {Kind::Fail, {}, e}; }
};

}  // namespace vorlane_core

VORLANE_DISPLAY_FORMATTER(vorlane_core::ResourceState);
