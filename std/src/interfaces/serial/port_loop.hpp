// The serial board's running loop: Galden frames both ways between the board and the driver,
// the board's notices taken out of the inbound stream, and the firmware requests (reset,
// announce, media silence, media restore) carried out as they come. It returns when the port
// is to be treated as lost.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/src/bytes.hpp"
#include "std/src/channel/broadcast.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/serial/reports.hpp"
#include "std/src/interfaces/serial/serial.hpp"
#include "std/src/interfaces/serial_port.hpp"

namespace vorlane_std::interfaces::serial {

struct LoopInputs {
    // The port; its executor must be the loop's (one thread or a strand).
    ByteStream* port = nullptr;
    std::string name;
    channel::Sender<Bytes>* inbound = nullptr;
    channel::Receiver<OutboundFrame>* outbound = nullptr;
    InterfaceStats* stats = nullptr;
    bool test_drop_direct_ingress = false;
    SerialTimings timings;
    std::function<std::uint32_t()> random;
    // The channel the loop subscribes to as it starts.
    channel::BroadcastSender<FirmwareRequest>* firmware = nullptr;
};

asio::awaitable<void> serial_port_loop(LoopInputs in);

// What a media exchange came to.
struct ExchangeResult {
    enum class Kind : std::uint8_t { MediaReported, NotPersisted, NoAnswer, IoFailed };
    Kind kind = Kind::NoAnswer;
    MediaReport report{};
};

// How one decoded frame bears on a media exchange that sent `command`: the answer that ends
// the wait, or none when the frame is to be delivered like any other. Logs what the answer
// calls for.
std::optional<ExchangeResult> read_media_answer(std::string_view name, vorlane_core::ByteView frame,
                                                std::uint8_t command);

}  // namespace vorlane_std::interfaces::serial
