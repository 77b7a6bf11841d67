// The serial board's receive path on arbitrary streams: bytes through the board interface's
// 564-byte HDLC decoder in arbitrary splits, each frame through the notice classifier and the
// direct-ingress filter the delivery runs, and through the media-answer reader for both
// commands an exchange sends. A frame the classifier takes is a board frame of 0x8A or 0x85;
// an answer is only ever a board frame of 0x82 naming the command sent, or 0x85.
#include <cstdlib>

#include "core/src/ermo/board.hpp"
#include "core/src/framing/hdlc.hpp"
#include "std/src/interfaces/direct_ingress.hpp"
#include "std/src/interfaces/serial/port_loop.hpp"
#include "std/src/interfaces/serial/reports.hpp"

using namespace vorlane_core;
namespace serial = vorlane_std::interfaces::serial;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t step = 1 + data[0] % 32;
    const bool drop_direct = (data[1] & 1) != 0;
    ByteView stream(data + 2, size - 2);

    framing::HdlcDecoder decoder(serial::kSerialHwMtu);
    vorlane_std::interfaces::InterfaceStats stats;
    std::vector<framing::HdlcEvent> events;
    for (std::size_t at = 0; at < stream.size(); at += step)
        decoder.push_into(stream.subspan(at, std::min(step, stream.size() - at)), events);
    for (const auto& e : events) {
        if (e.kind != framing::HdlcEvent::Kind::Frame) continue;
        if (e.frame.size() > serial::kSerialHwMtu) std::abort();
        const auto board_frame = board::decode_frame(e.frame);
        const bool held_before = stats.tx_gate_held.load();
        if (serial::classify_board_frame("serial_f", stats, e.frame)) {
            if (!board_frame || (board_frame->command != board::kDutyHold &&
                                 board_frame->command != board::kMediaReport))
                std::abort();
        } else {
            if (stats.tx_gate_held.load() != held_before) std::abort();
            (void)vorlane_std::interfaces::should_drop_direct_ingress(
                drop_direct, "serial_f", e.frame, stats.direct_ingress_drops);
        }
        for (const std::uint8_t sent : {board::kSetMedia, board::kQuery}) {
            const auto answer = serial::read_media_answer("serial_f", e.frame, sent);
            if (!answer) continue;
            if (!board_frame) std::abort();
            if (board_frame->command == board::kRefusal) {
                const auto refusal = board::decode_refusal(board_frame->payload);
                if (!refusal || refusal->command != sent) std::abort();
                const bool not_persisted =
                    answer->kind == serial::ExchangeResult::Kind::NotPersisted;
                if (not_persisted !=
                    (sent == board::kSetMedia && refusal->reason == board::kReasonNotPersisted))
                    std::abort();
            } else if (board_frame->command == board::kMediaReport) {
                const bool reported = answer->kind == serial::ExchangeResult::Kind::MediaReported;
                if (reported != board::decode_media_report(board_frame->payload).has_value())
                    std::abort();
            } else {
                std::abort();
            }
        }
    }
    return 0;
}
