// What the serial board interface makes of the board's answers: the verdict on a radio
// bring-up (the profile airtime is priced at, or why the interface does not come up), the
// notices the board sends on its own (duty hold, media reports), the outcome texts of a
// commanded media silence or restore, the process-wide table of media profiles a silence put
// aside, and the process-wide channel of firmware requests. No I/O besides logging.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/ermo/board.hpp"
#include "std/src/channel/broadcast.hpp"
#include "std/src/interfaces/interfaces.hpp"

namespace vorlane_std::interfaces::serial {

inline constexpr std::string_view kSerialTarget = "vorlane_std::interfaces::serial";

using vorlane_core::board::MediaProfile;
using vorlane_core::board::MediaReport;
using vorlane_core::board::RadioConfig;

// How a radio bring-up exchange ended.
struct BringupOutcome {
    enum class Kind : std::uint8_t {
        Acked,      // the config was acknowledged, the running profile not reported
        Reported,   // the board reported the profile it runs
        Refused,    // neither the config nor the radio query was answered
        DeadRadio,  // the radio query was refused: the radio is not running
    };
    Kind kind = Kind::Refused;
    RadioConfig reported{};              // Reported
    std::optional<MediaReport> media{};  // DeadRadio, when the media query was answered
};

// The profile airtime is priced at, with the warning to log when the board runs another one
// than was asked for.
struct PricedProfile {
    RadioConfig profile;
    std::optional<std::string> warning;
};

// "{prefix}_freq=… {prefix}_bw=… {prefix}_sf=… {prefix}_cr=… {prefix}_preamble=…".
std::string format_profile(std::string_view prefix, const RadioConfig& profile);

// The verdict on a bring-up: a profile to price at, or the error text that keeps the
// interface down for good.
std::expected<PricedProfile, std::string> format_bringup(const BringupOutcome& outcome,
                                                         const RadioConfig& requested,
                                                         std::string_view name);

// The DUTY_HOLD event.
void emit_duty_hold(std::string_view name, bool held, std::uint32_t lt_ms,
                    std::optional<std::string_view> cause = std::nullopt);

// Takes the board's unsolicited notices out of the inbound stream: true when `frame` was a
// duty-hold notice or a media report (consumed), false when it is to go on as a Galden frame.
bool classify_board_frame(std::string_view name, InterfaceStats& stats,
                          vorlane_core::ByteView frame);

// "{prefix}_lora={0|1} {prefix}_ble={0|1}".
std::string format_media_profile(std::string_view prefix, bool lora, bool ble);

// What setting a media profile came to.
struct MediaSetResult {
    enum class Kind : std::uint8_t {
        Report,              // the board reported its carriers after the change
        TookWithoutPersist,  // applied, not persisted, and the query after went unanswered
        NoReport,            // sent, nothing usable came back
        Failed,              // the port failed
    };
    Kind kind = Kind::Failed;
    MediaReport report{};  // Report
    bool persist_unconfirmed = false;
};

struct MediaMessage {
    std::string text;
    bool warn = false;
};

// The outcome line of a silence (`remembered`: the profile put aside) or a restore
// (`remembered`: the profile written back); none for Failed.
std::optional<MediaMessage> format_media_silence(std::string_view name, MediaProfile remembered,
                                                 const MediaSetResult& result);
std::optional<MediaMessage> format_media_restore(std::string_view name, MediaProfile remembered,
                                                 const MediaSetResult& result);
void log_media_outcome(const MediaMessage& message);

// The process-wide table of media profiles a silence switched off, by interface name.
std::optional<MediaProfile> remembered_media_get(std::string_view name);
void remembered_media_put(std::string_view name, MediaProfile profile);
void remembered_media_remove(std::string_view name);

// An out-of-band request to a running board.
enum class FirmwareRequest : std::uint8_t { Reset, Announce, MediaSilence, MediaRestore };

std::string_view firmware_request_name(FirmwareRequest request);

inline constexpr std::size_t kFirmwareRequestCapacity = 16;

// The process-wide firmware request channel, made on first use. Each running board loop
// subscribes its own receiver; whoever wants a board to act sends on it.
channel::BroadcastSender<FirmwareRequest>& firmware_requests();

}  // namespace vorlane_std::interfaces::serial
