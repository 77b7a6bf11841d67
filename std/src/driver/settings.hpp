// What an interface's configuration sets in the transport when the interface is attached:
// access code, announce rate limits, bitrate and announce cap, kind, mode, ingress and egress
// control; and the lawful EU868 long-term airtime default that radio interfaces start from.
//
// Nothing here fails an attach: an unknown mode, an announce cap without a bitrate to take a
// share of and an access code that cannot be derived are logged and left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/src/ifac.hpp"
#include "core/src/transport/transport.hpp"
#include "std/src/ini_config/config.hpp"
#include "std/src/interfaces/interfaces.hpp"

namespace vorlane_std::driver {

// Writes the configured per-interface settings of interface `id` into the transport. A
// "TCPServerInterface" (the listening side) gets none of them.
void apply_interface_settings(vorlane_core::Transport& transport, vorlane_core::InterfaceId id,
                              const InterfaceConfig& config);

// The access-code settings of a configuration that names a network or a passphrase: of
// `ifac_size` bytes, else of the size its interface type uses by default (8 or 16).
std::optional<vorlane_core::IfacSettings> derive_interface_ifac(const InterfaceConfig& config);

// The long-term airtime limit of a radio on `frequency_hz`, in 1/10000 (100 % = 10000): the
// configured percent when there is one (honoured even where it exceeds the band's lawful
// duty cycle, with a warning), else the duty cycle of the EU868 sub-band the frequency lies
// in, else none. A configured value that is not a number or is negative counts as not set.
std::optional<std::uint16_t> eu868_airtime_default(std::optional<double> airtime_limit_long,
                                                   std::uint64_t frequency_hz);

// Gives a copy of the configuration's access-code settings to every handle that has none.
void apply_ifac_to_handles(const InterfaceConfig& config,
                           std::span<interfaces::InterfaceHandle> handles);

}  // namespace vorlane_std::driver
