// The Ermo radio modem, protocol side: the command frames and reports of the modem protocol,
// the radio rules every LoRa interface applies, and the transmit timing of an Ermo interface.
// Everything here is pure; the interface tasks that talk to a modem live in the host layer.
#pragma once

#include "core/src/ermo/commands.hpp"
#include "core/src/ermo/radio.hpp"
#include "core/src/ermo/timing.hpp"
