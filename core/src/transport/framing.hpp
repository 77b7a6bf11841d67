// The last step between the transmit queue and the interfaces: access codes are applied per
// target interface and each frame goes to the interface's non-blocking send.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/src/ifac.hpp"
#include "core/src/transport/types.hpp"

namespace vorlane_core {

enum class SendOutcome : std::uint8_t { BufferFull = 0, Disconnected = 1, Queued = 2 };

// What the driver's interface handles offer the framing step. Sends must not block.
class InterfaceHandle {
public:
    virtual ~InterfaceHandle() = default;
    virtual InterfaceId id() const = 0;
    virtual SendOutcome send(ByteView data, const std::optional<TransportId>& via_peer,
                             bool targeted) = 0;
    SendOutcome send_plain(ByteView data, bool targeted) {
        return send(data, std::nullopt, targeted);
    }
    // Offered the frame of a broadcast on the interface it came in on; the driver's handles
    // accept it without sending.
    virtual SendOutcome origin(ByteView data, const std::optional<TransportId>& via_peer,
                               bool targeted) {
        (void)data;
        (void)via_peer;
        (void)targeted;
        return SendOutcome::Queued;
    }
};

struct RetryEntry {
    Bytes data;
    InterfaceId interface = 0;
    std::optional<TransportId> via_peer;
};

struct SendFailure {
    InterfaceId interface = 0;
    bool disconnected = false;

    friend bool operator==(const SendFailure&, const SendFailure&) = default;
};

struct FramingResult {
    // Targeted frames that met a full buffer, as sent (after the access code).
    std::vector<RetryEntry> retries;
    std::vector<SendFailure> failures;
    std::vector<std::pair<InterfaceId, DropReason>> drops;
};

FramingResult frame_for_interface(std::span<InterfaceHandle* const> handles,
                                  std::vector<TransmitAction> actions,
                                  const std::map<InterfaceId, IfacSettings>& ifac);

}  // namespace vorlane_core
