/*
 * Builds a KISS or AX25KISS interface from a section; the section's type name picks which. For
 * AX25 the callsign and ssid are required and turned into an AX.25 header. The serial line
 * settings come from serial_line, and the KISS timing values fall back to fixed defaults. One task
 * is started, and its handle's bitrate is set to the line speed.
 */
#include "std/src/driver/interface_build/kiss.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/framing/ax25.hpp"
#include "core/src/log.hpp"
#include "std/src/driver/interface_build/serial.hpp"
#include "std/src/interfaces/kiss/kiss.hpp"

namespace vorlane_std::driver {

BuildResult kiss_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                         const InterfaceBuildContext& context, BackgroundTasks&) {
    // The comparison is exact, so any other type name routed here is treated as plain KISS.
    const bool ax25 = config.type == "AX25KISSInterface";
    if (!config.port)
        return std::unexpected(DriverError::config(fmt::format("{} requires port", config.type)));
    interfaces::kiss::KissSettings s;
    if (ax25) {
        if (!config.callsign)
            return std::unexpected(DriverError::config("AX25KISSInterface requires callsign"));
        if (!config.ssid)
            return std::unexpected(DriverError::config("AX25KISSInterface requires ssid"));
        std::string callsign = *config.callsign;
        // Only ASCII lowercase letters are changed: "ab1cd" becomes "AB1CD", and other bytes stay
        // as they are.
        for (char& c : callsign)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        auto framer = vorlane_core::framing::ax25_header(
            vorlane_core::ByteView(reinterpret_cast<const std::uint8_t*>(callsign.data()),
                                   callsign.size()),
            *config.ssid);
        // The error shows the uppercased callsign, which is the one that was actually passed to
        // ax25_header.
        if (!framer)
            return std::unexpected(DriverError::config(fmt::format(
                "AX25KISSInterface invalid AX.25 addressing (callsign '{}', ssid {}): {}", callsign,
                *config.ssid, to_string(framer.error()))));
        s.ax25 = *framer;
    }
    const SerialLine line = serial_line(config);
    s.label = fmt::format("{}_{}", ax25 ? "ax25kiss" : "kiss", interface_id);
    s.port = *config.port;
    s.interface_id = interface_id;
    s.channel_capacity = channel_capacity(config, interfaces::kiss::kKissDefaultChannelCapacity);
    s.lifecycle = context.reconnected_notice;
    s.speed = line.speed;
    // Used when keys are absent: preamble 350, txtail 20, persistence 64, slottime 20.
    s.preamble = config.preamble.value_or(350);
    s.txtail = config.txtail.value_or(20);
    s.persistence = config.persistence.value_or(64);
    s.slottime = config.slottime.value_or(20);
    s.stopbits = line.stopbits;
    s.flow_control = config.flow_control.value_or(false);
    s.parity = line.parity;
    s.databits = line.databits;
    // The label is copied here because s is moved into spawn_kiss below.
    const std::string label = s.label;
    std::vector<interfaces::InterfaceHandle> handles;
    handles.push_back(interfaces::kiss::spawn_kiss(context.executor, std::move(s)));
    // Set on the returned handle after the spawn, from the resolved line speed.
    handles.back().info.bitrate = line.speed;
    VORLANE_LOG(kKissBuildTarget, Info, "{} interface on {} (speed={} baud)", config.type,
                *config.port, line.speed);
    // Only warns: both identification keys are accepted but not used.
    if (config.id_interval || config.id_callsign)
        VORLANE_LOG(kKissBuildTarget, Warn,
                    "KISS interface {}: beacon identification (id_interval/id_callsign) is "
                    "configured but not yet transmitted",
                    label);
    return handles;
}

}  // namespace vorlane_std::driver
