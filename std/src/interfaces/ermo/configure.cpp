/*
 * Brings an Ermo modem into service over a byte stream. detect writes a query and collects replies
 * for a fixed window, then checks that the modem answered and that its firmware is new enough.
 * ermo_configure validates the radio parameters and writes one flushed burst (radio off, the
 * parameters, radio on). After a pause it compares the modem's echoes with the request.
 * ermo_configure_multi detects with the interface list, checks each vport, and writes every
 * vport's frames wrapped in an interface select; after that it only drains replies. Every reply
 * window runs to its deadline, so the timings set how long each step takes.
 */
#include "std/src/interfaces/ermo/configure.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/ermo/commands.hpp"
#include "core/src/ermo/timing.hpp"
#include "core/src/framing/kiss.hpp"
#include "core/src/log.hpp"
#include "std/src/interfaces/ermo/log_targets.hpp"

namespace vorlane_std::interfaces::ermo {

namespace core_ermo = vorlane_core::ermo;
using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::framing::KissFrame;

namespace {

// Bytes per read; the decoder joins a frame that spans several reads.
constexpr std::size_t kReadChunk = 256;
// Only the first 32 bytes of each read are logged.
constexpr std::size_t kLoggedBytes = 32;

using Clock = std::chrono::steady_clock;
using Result = std::expected<ErmoDetectInfo, ErmoError>;

// A duration as a number with its unit, the unit chosen by size: 200ms, 187.5ms, 1.25s.
std::string format_duration(std::chrono::nanoseconds d) {
    // A negative duration is shown as zero.
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    struct Unit {
        std::uint64_t size;
        std::string_view suffix;
    };
    static constexpr std::array<Unit, 3> kUnits{
        {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}}};
    for (const Unit& u : kUnits) {
        if (ns < u.size) continue;
        std::string text = fmt::format("{}", ns / u.size);
        if (const std::uint64_t rest = ns % u.size; rest != 0) {
            // The fraction is padded to the unit's digit count and then stripped of trailing
            // zeros: 187500000 ns in ms gives 187 with rest 500000, padded to six digits and
            // trimmed to 5, so 187.5ms.
            std::string frac = fmt::format("{:0{}}", rest, std::to_string(u.size - 1).size());
            // rest is non-zero, so at least one digit survives the trim.
            frac.erase(frac.find_last_not_of('0') + 1);
            text += "." + frac;
        }
        return text + std::string(u.suffix);
    }
    // Durations below 1 µs, zero included.
    return fmt::format("{}ns", ns);
}

std::string hex_list(ByteView bytes) {
    // The {:02x} spec applies to each element through fmt::join.
    return fmt::format("[{:02x}]",
                       fmt::join(bytes.first(std::min(bytes.size(), kLoggedBytes)), ", "));
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // The wait's error is discarded, so a cancelled timer ends the pause without an exception.
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Collects the modem's replies for `window`. It never ends early because everything expected
// came: only the deadline, the end of the stream or a read error end it.
asio::awaitable<std::expected<void, ErmoError>> reply_window(
    ByteStream& port, std::chrono::milliseconds window,
    const std::function<void(const KissFrame&)>& handle) {
    // One decoder serves the whole window, so a frame split across reads is completed; an
    // unfinished frame at the deadline is lost with it.
    vorlane_core::framing::KissDecoder decoder(core_ermo::kErmoMtu);
    std::array<std::uint8_t, kReadChunk> buffer{};
    const Clock::time_point deadline = Clock::now() + window;
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Reaching the deadline is success; the caller judges what the replies contained.
        if (now >= deadline) co_return std::expected<void, ErmoError>{};
        // Used only for the log line.
        const auto remaining = deadline - now;
        // Every read is bounded by the one absolute deadline, so all reads share the window's
        // budget.
        const ReadOutcome r = co_await read_with_timeout(port, buffer, deadline);
        if (r.kind == ReadOutcome::Kind::TimedOut) {
            VORLANE_LOG(kErmoTarget, Debug, "ermo read timeout ({} remaining)",
                        format_duration(remaining));
            co_return std::expected<void, ErmoError>{};
        }
        // A read failure ends the whole step as a serial error.
        if (r.kind == ReadOutcome::Kind::Failed)
            co_return std::unexpected(ErmoError::serial(r.error.message()));
        // Zero bytes read is taken as the end of the stream and ends the window as success.
        if (r.bytes == 0) co_return std::expected<void, ErmoError>{};
        const ByteView got(buffer.data(), r.bytes);
        VORLANE_LOG(kErmoTarget, Info, "ermo read {} bytes: {}", r.bytes, hex_list(got));
        // Each frame goes to the handler as soon as it is decoded; one read may yield several.
        for (const KissFrame& frame : decoder.push(got)) {
            VORLANE_LOG(kErmoTarget, Debug, "ermo KISS frame: cmd=0x{:02x} len={}", frame.command,
                        frame.data.size());
            handle(frame);
        }
    }
}

// Writes the detect query and reads the answers; the firmware verdict included.
asio::awaitable<Result> detect(ByteStream& port, const Bytes& query,
                               std::chrono::milliseconds window,
                               std::vector<std::uint8_t>* chip_types) {
    if (const std::error_code ec = co_await write_all(port, query))
        co_return std::unexpected(ErmoError::serial(ec.message()));
    ErmoDetectInfo info;
    auto handle = [&](const KissFrame& f) {
        const ByteView d = f.data;
        switch (f.command) {
            case core_ermo::CMD_DETECT:
                // Only a first data byte equal to DETECT_ANSWER marks the modem as detected.
                if (!d.empty() && d[0] == core_ermo::DETECT_ANSWER) info.detected = true;
                break;
            case core_ermo::CMD_FW_VERSION:
                // Both version bytes are needed, and a later, shorter reply clears an earlier
                // presence.
                info.firmware_present = d.size() >= 2;
                if (info.firmware_present) {
                    info.firmware_major = d[0];
                    info.firmware_minor = d[1];
                }
                break;
            case core_ermo::CMD_PLATFORM:
                info.platform_present = !d.empty();
                if (!d.empty()) info.platform = d[0];
                break;
            case core_ermo::CMD_MCU:
                info.mcu_present = !d.empty();
                if (!d.empty()) info.mcu = d[0];
                break;
            case core_ermo::CMD_INTERFACES:
                // Chip types accumulate across replies, and only when the caller passes a vector.
                if (chip_types) {
                    const auto types = core_ermo::decode_interface_types(d);
                    chip_types->insert(chip_types->end(), types.begin(), types.end());
                }
                break;
            default:
                break;
        }
    };
    if (auto w = co_await reply_window(port, window, handle); !w)
        co_return std::unexpected(w.error());
    // Missing firmware counts as not detected, even when the detect answer came.
    if (!info.detected || !info.firmware_present)
        co_return std::unexpected(ErmoError::not_detected());
    // Worked: if the minimum were 1.5, then 2.0 passes on the major alone, 1.4 fails and 1.5
    // passes.
    const bool new_enough =
        info.firmware_major > kMinFirmwareMajor ||
        (info.firmware_major == kMinFirmwareMajor && info.firmware_minor >= kMinFirmwareMinor);
    if (!new_enough)
        co_return std::unexpected(
            ErmoError::firmware_too_old(info.firmware_major, info.firmware_minor));
    co_return info;
}

// The radio's parameter frames, locks included when present, in the modem's order.
void append_radio_commands(Bytes& out, const ErmoRadioConfig& r,
                           const std::function<Bytes(Bytes)>& wrap) {
    // wrap gives each frame its final bytes: unchanged for a single radio, wrapped in an interface
    // select for a vport.
    auto add = [&](Bytes frame) {
        const Bytes wrapped = wrap(std::move(frame));
        out.insert(out.end(), wrapped.begin(), wrapped.end());
    };
    add(core_ermo::cmd_frequency(r.frequency));
    add(core_ermo::cmd_bandwidth(r.bandwidth));
    add(core_ermo::cmd_txpower(r.txpower));
    add(core_ermo::cmd_sf(r.sf));
    add(core_ermo::cmd_cr(r.cr));
    // Lock frames go out only when set. Radio on comes last, after every parameter.
    if (r.st_alock) add(core_ermo::cmd_st_alock(*r.st_alock));
    if (r.lt_alock) add(core_ermo::cmd_lt_alock(*r.lt_alock));
    add(core_ermo::cmd_radio_state(core_ermo::RADIO_ON));
}

asio::awaitable<std::expected<void, ErmoError>> write_and_flush(ByteStream& port,
                                                                const Bytes& bytes) {
    // Both the write and the flush must succeed; either failure becomes a serial error.
    if (std::error_code ec = co_await write_all(port, bytes))
        co_return std::unexpected(ErmoError::serial(ec.message()));
    if (std::error_code ec = co_await flush(port))
        co_return std::unexpected(ErmoError::serial(ec.message()));
    co_return std::expected<void, ErmoError>{};
}

std::optional<std::uint32_t> read_u32(ByteView d) {
    if (d.size() < 4) return std::nullopt;
    // Big-endian: bytes 00 0D BB A0 give 900000. Bytes past the fourth are ignored.
    return std::uint32_t{d[0]} << 24 | std::uint32_t{d[1]} << 16 | std::uint32_t{d[2]} << 8 | d[3];
}

}  // namespace

std::optional<ErmoError> ErmoError::from_radio_params(
    const std::expected<void, vorlane_core::ermo::RadioParamError>& result) {
    // A passed check gives no error; a failed one becomes a config mismatch with the check's text.
    if (result) return std::nullopt;
    return config_mismatch(vorlane_core::ermo::to_string(result.error()));
}

std::string to_string(const ErmoError& e) {
    switch (e.kind) {
        case ErmoError::Kind::Serial:
            return fmt::format("serial port error: {}", e.text);
        case ErmoError::Kind::NotDetected:
            return "device not detected";
        case ErmoError::Kind::FirmwareTooOld:
            return fmt::format("firmware {}.{} below minimum {}.{}", e.major, e.minor,
                               kMinFirmwareMajor, kMinFirmwareMinor);
        case ErmoError::Kind::ConfigMismatch:
            return fmt::format("radio config mismatch: {}", e.text);
    }
    // Reached only for a kind outside the enum's named values.
    return {};
}

std::string_view debug_string(const ErmoError& e) {
    switch (e.kind) {
        case ErmoError::Kind::Serial:
            return "Serial";
        case ErmoError::Kind::NotDetected:
            return "NotDetected";
        case ErmoError::Kind::FirmwareTooOld:
            return "FirmwareTooOld";
        case ErmoError::Kind::ConfigMismatch:
            return "ConfigMismatch";
    }
    return {};
}

asio::awaitable<Result> ermo_configure(ByteStream& port, std::string name, ErmoRadioConfig radio,
                                       ErmoTimings timings) {
    // No chip-type vector is passed, so this path does not collect the interface list.
    auto info = co_await detect(port, core_ermo::detect_sequence(), timings.detect_window, nullptr);
    if (!info) co_return info;
    // Validation follows detection, so a missing modem is reported before bad parameters.
    if (auto e = ErmoError::from_radio_params(core_ermo::validate_radio_params(
            radio.frequency, radio.bandwidth, radio.txpower, radio.sf, radio.cr)))
        co_return std::unexpected(std::move(*e));

    Bytes burst;
    burst.reserve(64);
    // The burst opens with radio off, and append_radio_commands closes it with radio on.
    const Bytes off = core_ermo::cmd_radio_state(core_ermo::RADIO_OFF);
    burst.insert(burst.end(), off.begin(), off.end());
    append_radio_commands(burst, radio, [](Bytes f) { return f; });
    VORLANE_LOG(kErmoTarget, Info, "ermo: sending {} config bytes", burst.size());
    if (auto w = co_await write_and_flush(port, burst); !w) co_return std::unexpected(w.error());
    VORLANE_LOG(kErmoTarget, Info, "ermo: config sent and flushed");
    // The pause runs before the confirm window opens.
    co_await pause(timings.config_settle);

    std::optional<std::uint32_t> frequency;
    std::optional<std::uint32_t> bandwidth;
    std::optional<std::uint8_t> txpower;
    std::optional<std::uint8_t> sf;
    std::optional<std::uint8_t> cr;
    std::optional<std::uint8_t> state;
    // Each reply overwrites its slot, so the last echo of a parameter in the window is the one
    // compared. A frequency or bandwidth reply shorter than four bytes is ignored.
    auto handle = [&](const KissFrame& f) {
        const ByteView d = f.data;
        auto first = [&](std::optional<std::uint8_t>& slot) {
            if (!d.empty()) slot = d[0];
        };
        switch (f.command) {
            case core_ermo::CMD_FREQUENCY:
                if (auto v = read_u32(d)) frequency = v;
                break;
            case core_ermo::CMD_BANDWIDTH:
                if (auto v = read_u32(d)) bandwidth = v;
                break;
            case core_ermo::CMD_TXPOWER:
                first(txpower);
                break;
            case core_ermo::CMD_SF:
                first(sf);
                break;
            case core_ermo::CMD_CR:
                first(cr);
                break;
            case core_ermo::CMD_RADIO_STATE:
                first(state);
                break;
            default:
                break;
        }
    };
    if (auto w = co_await reply_window(port, timings.confirm_window, handle); !w)
        co_return std::unexpected(w.error());

    // A missing echo is only logged; the comparisons below run on the echoes that came.
    if (!frequency) VORLANE_LOG(kErmoTarget, Debug, "{}: no frequency confirmation received", name);
    if (!bandwidth) VORLANE_LOG(kErmoTarget, Debug, "{}: no bandwidth confirmation received", name);
    if (!txpower) VORLANE_LOG(kErmoTarget, Debug, "{}: no tx_power confirmation received", name);
    if (!sf) VORLANE_LOG(kErmoTarget, Debug, "{}: no spreading factor confirmation received", name);
    if (!cr) VORLANE_LOG(kErmoTarget, Debug, "{}: no coding rate confirmation received", name);
    if (!state) VORLANE_LOG(kErmoTarget, Debug, "{}: no radio_state confirmation received", name);

    auto mismatch = [](std::string text) {
        return std::unexpected(ErmoError::config_mismatch(std::move(text)));
    };
    if (frequency) {
        // Frequency allows up to 100 Hz of difference, with the smaller value subtracted from the
        // larger to avoid unsigned wrap-around.
        const std::uint32_t diff = *frequency > radio.frequency ? *frequency - radio.frequency
                                                                : radio.frequency - *frequency;
        if (diff > 100)
            co_return mismatch(
                fmt::format("frequency: requested {} Hz, got {} Hz", radio.frequency, *frequency));
    }
    if (bandwidth && *bandwidth != radio.bandwidth)
        co_return mismatch(
            fmt::format("bandwidth: requested {} Hz, got {} Hz", radio.bandwidth, *bandwidth));
    if (txpower && *txpower != radio.txpower) {
        // Power below the request is accepted only when the request was the default. Higher power,
        // or lower power against an explicit request, is a mismatch.
        if (*txpower < radio.txpower && radio.txpower_defaulted) {
            VORLANE_LOG(
                kErmoTarget, Info,
                "{}: board maximum is {} dBm, below the {} dBm default request; using {} dBm", name,
                *txpower, radio.txpower, *txpower);
        } else {
            co_return mismatch(
                fmt::format("tx_power: requested {} dBm, got {} dBm", radio.txpower, *txpower));
        }
    }
    if (sf && *sf != radio.sf)
        co_return mismatch(fmt::format("sf: requested {}, got {}", radio.sf, *sf));
    if (cr && *cr != radio.cr)
        co_return mismatch(fmt::format("cr: requested {}, got {}", radio.cr, *cr));
    // Only an echoed radio-off fails; no echo passes.
    if (state && *state == core_ermo::RADIO_OFF) co_return mismatch("radio did not turn on");
    // A second pause follows a successful check, before the detect info is returned.
    co_await pause(timings.config_done);
    co_return info;
}

asio::awaitable<Result> ermo_configure_multi(ByteStream& port, std::string name,
                                             const std::vector<ErmoVportConfig>& vports,
                                             ErmoTimings timings) {
    std::vector<std::uint8_t> chip_types;
    // This query also asks for the interface list, which fills chip_types.
    auto info = co_await detect(port, core_ermo::detect_sequence_with_interfaces(),
                                timings.detect_window, &chip_types);
    if (!info) co_return info;
    // Every vport is checked before anything is written, so one bad vport means nothing is sent.
    for (const ErmoVportConfig& v : vports) {
        const ErmoRadioConfig& r = v.radio;
        const auto valid =
            core_ermo::validate_radio_params(r.frequency, r.bandwidth, r.txpower, r.sf, r.cr);
        if (!valid)
            co_return std::unexpected(ErmoError::config_mismatch(
                fmt::format("{}: {}", v.name, core_ermo::to_string(valid.error()))));
        // With no list reported, the index check is skipped. Otherwise the index must be below the
        // count: 2 chip types allow vports 0 and 1.
        if (!chip_types.empty() && v.vport_index >= chip_types.size())
            co_return std::unexpected(ErmoError::config_mismatch(
                fmt::format("vport {} for {} does not exist on device ({} vports reported)",
                            v.vport_index, v.name, chip_types.size())));
    }
    Bytes burst;
    // Unlike the single-radio path, no radio-off frame opens this burst; each vport's frames end
    // with its own radio on.
    burst.reserve(64 * vports.size());
    for (const ErmoVportConfig& v : vports)
        append_radio_commands(burst, v.radio, [&v](Bytes frame) {
            return core_ermo::cmd_select_interface(v.vport_index, frame);
        });
    if (auto w = co_await write_and_flush(port, burst); !w) co_return std::unexpected(w.error());
    // On this path no echo is compared with the request; only a read error during the drain fails.
    co_await pause(timings.multi_settle);
    // Only drains what the device sends after its configuration.
    if (auto w = co_await reply_window(port, timings.multi_drain, [](const KissFrame&) {}); !w)
        co_return std::unexpected(w.error());
    VORLANE_LOG(kErmoTarget, Info,
                "{}: multi-vport configured ({} vports, device reported {} chip types)", name,
                vports.size(), chip_types.size());
    // The detect info is returned without any parameter confirmed.
    co_return info;
}

}  // namespace vorlane_std::interfaces::ermo
