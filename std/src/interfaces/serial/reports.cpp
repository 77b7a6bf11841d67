/*
 * Turns serial board outcomes into log text and shared state. Radio bring-up results become a
 * priced profile or an error message. Duty-hold notices set the shared tx-gate flag and emit an
 * event only on change. Media silence and restore results become one log line, logged as warn or
 * info. It also keeps two process-wide objects, heap-allocated and never freed: a mutex-guarded
 * table of media profiles remembered per interface name between a silence and its restore, and the
 * firmware-request broadcast sender.
 */
#include "std/src/interfaces/serial/reports.hpp"

#include <map>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "std/src/sync_ext.hpp"

namespace vorlane_std::interfaces::serial {

namespace board = vorlane_core::board;
namespace log = vorlane_core::log;

namespace {

// Aliased only so the refusal and dead-radio texts can print the query command byte.
constexpr std::uint8_t kRadioQueryCommand = board::kRadioQuery;
// kConfigAttempts and kWaitMs are only printed in the bring-up texts; nothing in this file times
// or counts with them.
constexpr unsigned kConfigAttempts = 3;
constexpr unsigned kWaitMs = 2000;

// A report with running {lora on, ble off} and stored {on, on} gives "media_answered=1
// media_running_lora=1 media_running_ble=0 media_configured_lora=1 media_configured_ble=1".
std::string media_part(const std::optional<MediaReport>& media) {
    if (!media) return "media_answered=0";
    return fmt::format(
        "media_answered=1 {} {}",
        format_media_profile("media_running", media->running.lora, media->running.ble),
        format_media_profile("media_configured", media->stored.lora, media->stored.ble));
}

// The checks run in order, and the first match wins. Stored LoRa off is tested before running LoRa
// off, because a board that stores LoRa off is also not running it and needs the different advice.
std::string_view diagnosis(const std::optional<MediaReport>& media) {
    if (!media)
        return "the board would not name its carriers either, so whether LoRa is switched off, "
               "switched on but not started, or started and broken has to come off its debug "
               "port (if00, `[MEDIA] lora=…`)";
    if (!media->stored.lora)
        return "the board's stored media profile has LoRa switched off, which is why it has no "
               "running profile to name: no retry here can change that, and neither can a "
               "reset on its own — switch the carrier back on (`skarnel --set-media lora=on`) "
               "and then reset the board";
    if (!media->running.lora)
        return "the board's stored media profile has LoRa on but this boot is not running it, "
               "which is the one state where those two honestly differ: a carrier that did not "
               "come up at boot has no task to un-ignore and cannot start before the next "
               "reset. Reset the board and its radio comes up on the stored profile — nothing "
               "needs to be reconfigured and nothing here needs to retry";
    return "the board is running its LoRa carrier and still names no profile, so its LoRa task "
           "did not get through `configure_lora`: read the board's debug port (if00) for "
           "`[LORA] reconfig FAILED` or a fault before the first `[LORA] active config`";
}

std::string persist_word(bool unconfirmed) {
    return unconfirmed ? "persist=unconfirmed" : "persist=durable";
}

struct MediaTexts {
    std::string_view kind;    // MEDIA_SILENCE / MEDIA_RESTORE
    std::string_view prefix;  // remembered / restored
    std::string_view applied;
    std::string_view took_tail;
    std::string_view no_report_tail;
};

// Shared formatter for silence and restore. The first profile is prefixed per request, e.g.
// "remembered_lora=1 remembered_ble=0". Failed yields nullopt, which callers take as ending the
// loop. The warn flag is set for every unconfirmed outcome and for a Report whose persist is
// unconfirmed.
std::optional<MediaMessage> format_media(const MediaTexts& t, std::string_view name,
                                         MediaProfile remembered, const MediaSetResult& r) {
    const std::string first = format_media_profile(t.prefix, remembered.lora, remembered.ble);
    switch (r.kind) {
        case MediaSetResult::Kind::Report:
            return MediaMessage{
                fmt::format(
                    "{} iface={} outcome={} {} {} {} {}", t.kind, name, t.applied, first,
                    format_media_profile("running", r.report.running.lora, r.report.running.ble),
                    format_media_profile("configured", r.report.stored.lora, r.report.stored.ble),
                    persist_word(r.persist_unconfirmed)),
                r.persist_unconfirmed};
        case MediaSetResult::Kind::TookWithoutPersist:
            return MediaMessage{
                fmt::format("{} iface={} outcome=unconfirmed {} persist=unconfirmed (board took "
                            "the profile without persisting it and did not answer the query "
                            "after; {})",
                            t.kind, name, first, t.took_tail),
                true};
        case MediaSetResult::Kind::NoReport:
            return MediaMessage{
                fmt::format("{} iface={} outcome=unconfirmed {} (frame sent, no report back; {})",
                            t.kind, name, first, t.no_report_tail),
                true};
        case MediaSetResult::Kind::Failed:
            break;
    }
    return std::nullopt;
}

// Heap-allocated and never destroyed, so loops still running at exit can use it. std::less<> lets
// lookups take a string_view without building a std::string key.
sync_ext::TrackedMutex<std::map<std::string, MediaProfile, std::less<>>>& remembered_table() {
    static auto* table =
        new sync_ext::TrackedMutex<std::map<std::string, MediaProfile, std::less<>>>();
    return *table;
}

}  // namespace

// Each field carries the prefix, e.g. prefix "requested" gives "requested_freq=… requested_bw=…"
// in that fixed field order.
std::string format_profile(std::string_view prefix, const RadioConfig& p) {
    return fmt::format("{0}_freq={1} {0}_bw={2} {0}_sf={3} {0}_cr={4} {0}_preamble={5}", prefix,
                       p.frequency, p.bandwidth, p.spreading_factor, p.coding_rate,
                       p.preamble_symbols);
}

// An Acked bring-up trusts the requested profile. A Reported one prices airtime at the reported
// profile and adds a note only when it differs from the request. Refused and DeadRadio return
// their full explanation as the error.
std::expected<PricedProfile, std::string> format_bringup(const BringupOutcome& outcome,
                                                         const RadioConfig& requested,
                                                         std::string_view name) {
    switch (outcome.kind) {
        case BringupOutcome::Kind::Acked:
            return PricedProfile{requested, std::nullopt};
        case BringupOutcome::Kind::Reported: {
            if (board::same_profile(outcome.reported, requested))
                return PricedProfile{outcome.reported, std::nullopt};
            return PricedProfile{
                outcome.reported,
                fmt::format("RADIO_BRINGUP iface={} outcome=running-differs {} {} (the board did "
                            "not adopt the config and reports another profile; airtime here is "
                            "priced at the one it reports)",
                            name, format_profile("requested", requested),
                            format_profile("running", outcome.reported))};
        }
        case BringupOutcome::Kind::Refused:
            return std::unexpected(fmt::format(
                "RADIO_BRINGUP iface={} outcome=refused config_frame=legacy-radio-config "
                "config_attempts={} config_wait_ms={} query_frame=0x{:02x} query_wait_ms={} {} "
                "(the board answered neither frame, so this host cannot name the profile it is "
                "running; an Varkbox restores its stored config at boot, so the requested one is "
                "a guess. A modem the host cannot price is a modem the host does not drive: this "
                "interface does not come up, and the daemon keeps running without it)",
                name, kConfigAttempts, kWaitMs, kRadioQueryCommand, kWaitMs,
                format_profile("requested", requested)));
        case BringupOutcome::Kind::DeadRadio:
            return std::unexpected(fmt::format(
                "RADIO_BRINGUP iface={} outcome=dead-radio lora=off query_frame=0x{:02x} "
                "query_answer=radio-not-running query_wait_ms={} {} {} (the board answered the "
                "radio query by refusing to name a running profile: this boot never brought its "
                "radio up. A legacy config ACK does not contradict that — it is a receipt for "
                "the flash page, a reset away from meaning anything — so an interface here would "
                "report Up and hand every frame to a modem that does not exist. It does not come "
                "up, and the daemon keeps running without it. {})",
                name, kRadioQueryCommand, kWaitMs, format_profile("requested", requested),
                media_part(outcome.media), diagnosis(outcome.media)));
    }
    return std::unexpected(std::string("unknown bring-up outcome"));
}

void emit_duty_hold(std::string_view name, bool held, std::uint32_t lt_ms,
                    std::optional<std::string_view> cause) {
    // The cause field is added to the event only when one is given; the classifier below never
    // passes one.
    if (cause)
        VORLANE_EVENT_AT(kSerialTarget, Info, "DUTY_HOLD", log::kv("iface", name),
                         log::kv("state", held ? "held" : "lifted"), log::kv("lt_ms", lt_ms),
                         log::kv("cause", *cause));
    else
        VORLANE_EVENT_AT(kSerialTarget, Info, "DUTY_HOLD", log::kv("iface", name),
                         log::kv("state", held ? "held" : "lifted"), log::kv("lt_ms", lt_ms));
}

// Returns true when the frame is a board notice consumed here, false when it should be delivered.
// A duty-hold notice with an unknown state is still consumed, only logged. A notice repeating the
// current held state is swallowed without an event. Unsolicited media reports are always consumed.
bool classify_board_frame(std::string_view name, InterfaceStats& stats,
                          vorlane_core::ByteView frame) {
    const auto decoded = board::decode_frame(frame);
    if (!decoded) return false;
    if (decoded->command == board::kDutyHold) {
        const auto notice = board::decode_duty_hold(decoded->payload);
        if (!notice || (notice->state != board::kDutyHeld && notice->state != board::kDutyLifted)) {
            VORLANE_LOG(kSerialTarget, Warn,
                        "Serial {}: duty-hold notice with an unknown state, ignored ({} payload "
                        "bytes)",
                        name, decoded->payload.size());
            return true;
        }
        const bool held = notice->state == board::kDutyHeld;
        // Compared before storing, so only a change of state emits DUTY_HOLD; the acquire/release
        // pair pairs with readers of tx_gate_held elsewhere.
        if (stats.tx_gate_held.load(std::memory_order_acquire) == held) return true;
        stats.tx_gate_held.store(held, std::memory_order_release);
        emit_duty_hold(name, held, notice->lt_ms);
        return true;
    }
    if (decoded->command == board::kMediaReport) {
        VORLANE_LOG(kSerialTarget, Debug, "Serial {}: unsolicited media report taken", name);
        return true;
    }
    return false;
}

// Prefix "running" with lora on and ble off gives "running_lora=1 running_ble=0".
std::string format_media_profile(std::string_view prefix, bool lora, bool ble) {
    return fmt::format("{0}_lora={1} {0}_ble={2}", prefix, lora ? 1 : 0, ble ? 1 : 0);
}

std::optional<MediaMessage> format_media_silence(std::string_view name, MediaProfile remembered,
                                                 const MediaSetResult& result) {
    // Silence keeps its remembered profile whatever happens, so both unconfirmed tails say the
    // same.
    static constexpr MediaTexts kTexts{"MEDIA_SILENCE", "remembered", "applied",
                                       "the profile stays remembered",
                                       "the profile stays remembered"};
    return format_media(kTexts, name, remembered, result);
}

std::optional<MediaMessage> format_media_restore(std::string_view name, MediaProfile remembered,
                                                 const MediaSetResult& result) {
    // Restore's profile is only forgotten by media_restore after a durable matching report, so
    // unconfirmed outcomes say it is still remembered.
    static constexpr MediaTexts kTexts{"MEDIA_RESTORE", "restored", "restored", "still remembered",
                                       "still remembered"};
    return format_media(kTexts, name, remembered, result);
}

void log_media_outcome(const MediaMessage& message) {
    if (message.warn)
        VORLANE_LOG(kSerialTarget, Warn, "{}", message.text);
    else
        VORLANE_LOG(kSerialTarget, Info, "{}", message.text);
}

std::optional<MediaProfile> remembered_media_get(std::string_view name) {
    // Each accessor holds the table lock only for its single lookup or write; get returns a copy
    // of the stored profile.
    auto guard = sync_ext::lock_or_recover(remembered_table());
    const auto it = guard->find(name);
    if (it == guard->end()) return std::nullopt;
    return it->second;
}

void remembered_media_put(std::string_view name, MediaProfile profile) {
    auto guard = sync_ext::lock_or_recover(remembered_table());
    guard->insert_or_assign(std::string(name), profile);
}

void remembered_media_remove(std::string_view name) {
    auto guard = sync_ext::lock_or_recover(remembered_table());
    // Removing a name with no entry does nothing.
    if (const auto it = guard->find(name); it != guard->end()) guard->erase(it);
}

std::string_view firmware_request_name(FirmwareRequest request) {
    switch (request) {
        case FirmwareRequest::Reset:
            return "reset";
        case FirmwareRequest::Announce:
            return "announce";
        case FirmwareRequest::MediaSilence:
            return "media silence";
        case FirmwareRequest::MediaRestore:
            return "media restore";
    }
    // Reached only by a value outside the four enumerators.
    return "unknown";
}

channel::BroadcastSender<FirmwareRequest>& firmware_requests() {
    // Never destroyed: loops on other threads may still hold receivers at exit.
    static auto* sender = new channel::BroadcastSender<FirmwareRequest>(kFirmwareRequestCapacity);
    return *sender;
}

}  // namespace vorlane_std::interfaces::serial
