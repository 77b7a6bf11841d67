// The Ermo radio interfaces: the session and its transmit scheduling, detection and radio
// configuration, the shared radio status and the port.
#pragma once

#include "std/src/interfaces/ermo/configure.hpp"
#include "std/src/interfaces/ermo/multi.hpp"
#include "std/src/interfaces/ermo/multi_io.hpp"
#include "std/src/interfaces/ermo/multi_queue.hpp"
#include "std/src/interfaces/ermo/port.hpp"
#include "std/src/interfaces/ermo/radio_status.hpp"
#include "std/src/interfaces/ermo/replies.hpp"
#include "std/src/interfaces/ermo/scheduler.hpp"
#include "std/src/interfaces/ermo/session.hpp"
#include "std/src/interfaces/ermo/supervisor.hpp"
#include "std/src/interfaces/ermo/timings.hpp"
