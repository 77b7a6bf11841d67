// Judging the frames handed to an Ermo modem against its channel-time reports.
//
// Handing a frame over does not prove the modem sent it. Each channel-time report (0x25) says
// how much of the last short window the modem spent transmitting; a frame whose airtime shows
// up as a rise is taken as sent, a missing rise that the report explains (a lock, a busy
// channel, a window that rolled over) puts the decision off, and a missing rise nothing
// explains once the frame's hold is over gets the frame handed over once more, then dropped.
// No input or output: the session passes its clock and the wall-clock time in.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "core/src/ermo/commands.hpp"
#include "std/src/interfaces/ermo/scheduler.hpp"
#include "std/src/interfaces/interfaces.hpp"

namespace vorlane_std::interfaces::ermo {

// Decides the records of `queue`, oldest first, against one parsed report; `now_ms` is the
// session clock the records' deadlines are on. A frame to hand over again comes back (put it
// at the head of the send queue, past the queue's bound); records not yet decided stay at the
// front with the report's figures.
std::optional<ErmoTxEntry> account_channel_stats(std::string_view name, InterfaceStats& stats,
                                                 std::deque<ErmoTxRecord>& queue,
                                                 const vorlane_core::ermo::ChannelStats& report,
                                                 std::uint64_t now_ms, std::uint64_t wall_ms);

}  // namespace vorlane_std::interfaces::ermo
