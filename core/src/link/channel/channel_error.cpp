/*
 * Gives each error kind its variant name, for the fmt formatter in the header to print;
 * PacingDelay also shows its ready_at_ms.
 */
#include "core/src/link/channel/channel_error.hpp"

namespace vorlane_core {

std::string debug_string(const ChannelError& e) {
    switch (e.kind) {
        case ChannelErrorKind::InvalidMsgType:
            return "InvalidMsgType";
        case ChannelErrorKind::TooLarge:
            return "TooLarge";
        case ChannelErrorKind::EnvelopeTooShort:
            return "EnvelopeTooShort";
        case ChannelErrorKind::EnvelopeTruncated:
            return "EnvelopeTruncated";
        case ChannelErrorKind::InvalidStreamId:
            return "InvalidStreamId";
        case ChannelErrorKind::Busy:
            return "Busy";
        case ChannelErrorKind::PacingDelay:
            // The doubled braces print literal braces around the field.
            return fmt::format("PacingDelay {{ ready_at_ms: {} }}", e.ready_at_ms);
        case ChannelErrorKind::RxRingFull:
            return "RxRingFull";
    }
    // Reached only by a kind outside the enumerators, which prints as empty text.
    return "";
}

}  // namespace vorlane_core
