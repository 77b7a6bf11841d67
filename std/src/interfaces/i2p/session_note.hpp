// When the SAM bridge may last have held the endpoint's destination for a session of this node,
// kept in a small note beside the key file so that the next process knows it too.
//
// A bridge does not let go of a closed session's destination at once: i2pd (2.45.1 to 2.61.0)
// keeps it for 5 s after the session's connection closed and then stops it, even when a new
// session under the same key has taken it back meanwhile; that session stays up but is
// unreachable until the router restarts. Later versions refuse the new session with
// DUPLICATED_DEST during those seconds instead. So a session under a stored key is created only
// kI2pReleaseTime after the last one ended, whichever process ran it.
//
// While a session lives its note is rewritten every kI2pSessionNoteRefresh with the wall-clock
// time; when it ends the note gets the end time. After a crash the last refresh is at most one
// period older than the end, which the margin of kI2pReleaseTime over the bridge's 5 s covers.
// The note is written through a temporary file and a rename, without syncing: it only has to
// outlive the process, and a machine that goes down takes a local bridge's sessions with it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "std/src/platform_io_error.hpp"

namespace vorlane_std::interfaces {

// How long after a session ended its destination may still be held by the bridge.
inline constexpr std::chrono::seconds kI2pReleaseTime{10};
// How often a live session's note is rewritten.
inline constexpr std::chrono::seconds kI2pSessionNoteRefresh{2};

using WallClock = std::chrono::system_clock;

// What a note says.
struct I2pSessionNote {
    enum class State : std::uint8_t {
        Absent,   // no note: no session was recorded
        Time,     // the bridge may have held the destination until `at`
        Damaged,  // a note that cannot be read or is not a time
    };
    State state = State::Absent;
    WallClock::time_point at{};
};

// The note beside `key_path`: its name with the extension ".session" ("i2p_iface_4.i2p" gives
// "i2p_iface_4.session").
std::filesystem::path i2p_session_note_path(const std::filesystem::path& key_path);

I2pSessionNote read_i2p_session_note(const std::filesystem::path& note);

// Replaces the note with `at` (Unix milliseconds), owner-only.
std::expected<void, PlatformIoError> write_i2p_session_note(const std::filesystem::path& note,
                                                            WallClock::time_point at);

// How long a session under the stored key must still wait at `now`: what is left of
// kI2pReleaseTime since the time in the note, and all of it when the note is absent (a key
// from before notes were kept, or a note removed), damaged, or says a time to come (the clock
// went back). Never more than kI2pReleaseTime.
std::chrono::nanoseconds i2p_release_wait(const I2pSessionNote& note, WallClock::time_point now);

}  // namespace vorlane_std::interfaces
