/*
 * Stores the time the last I2P session under a key ended, as Unix milliseconds in a one-line file
 * beside the key file, and derives how long a new session must wait. read_i2p_session_note sorts
 * the file into absent, a valid time, or damaged. write_i2p_session_note replaces it through a
 * temporary file and a rename. i2p_release_wait combines a read note with the current time, and
 * the functions share no state.
 */
#include "std/src/interfaces/i2p/session_note.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "std/src/storage/file_routines.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std::interfaces {

namespace {

namespace fs = std::filesystem;

// A note is one number; anything longer is not a note.
constexpr std::size_t kNoteMaxBytes = 64;
// Unix milliseconds past the year 2286 are no time a clock wrote (and would not fit the clock's
// nanoseconds).
constexpr std::int64_t kNoteMaxMs = 10'000'000'000'000;

}  // namespace

fs::path i2p_session_note_path(const fs::path& key_path) {
    fs::path note = key_path;
    // Only the last extension is replaced, and one is added when there is none: "key" gives
    // "key.session".
    note.replace_extension(".session");
    return note;
}

I2pSessionNote read_i2p_session_note(const fs::path& note) {
    auto bytes = read_file(note, kNoteMaxBytes);
    // Any read error other than not-found makes the note Damaged, which waits the full release
    // time.
    if (!bytes)
        return {bytes.error().not_found() ? I2pSessionNote::State::Absent
                                          : I2pSessionNote::State::Damaged,
                {}};
    // A file over kNoteMaxBytes is Damaged rather than parsed.
    if (bytes->size() > kNoteMaxBytes) return {I2pSessionNote::State::Damaged, {}};
    const std::string_view text = trim_white_space(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole trimmed text must be one number within range: "12345\n" reads as 12345 ms, while
    // "12ab", "-5" and an empty file are Damaged.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < 0 ||
        ms > kNoteMaxMs)
        return {I2pSessionNote::State::Damaged, {}};
    return {I2pSessionNote::State::Time, WallClock::time_point(std::chrono::milliseconds(ms))};
}

std::expected<void, PlatformIoError> write_i2p_session_note(const fs::path& note,
                                                            WallClock::time_point at) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const std::string text = fmt::format("{}\n", ms);
    fs::path tmp = note;
    tmp += ".tmp";
    // Made anew each time: a file or link someone left under the temporary name is not
    // written through.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(PlatformIoError::from_errno(errno));
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return std::unexpected(PlatformIoError::from_errno(errno));
    const ssize_t put = ::write(fd, text.data(), text.size());
    // errno is saved right after write, because close may overwrite it.
    const int write_errno = errno;
    const int closed = ::close(fd);
    const int close_errno = errno;
    // A short write or a failed close removes the temporary file and leaves the note untouched. A
    // write error is reported first, then a close error, then the short count.
    if (put != static_cast<ssize_t>(text.size()) || closed != 0) {
        ::unlink(tmp.c_str());
        if (put < 0) return std::unexpected(PlatformIoError::from_errno(write_errno));
        if (closed != 0) return std::unexpected(PlatformIoError::from_errno(close_errno));
        return std::unexpected(PlatformIoError::other("short write"));
    }
    // rename swaps the note in one step, so a reader sees the old text or the new, never a mix.
    if (::rename(tmp.c_str(), note.c_str()) != 0) {
        // errno is saved before unlink can change it.
        const int rename_errno = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(PlatformIoError::from_errno(rename_errno));
    }
    return {};
}

std::chrono::nanoseconds i2p_release_wait(const I2pSessionNote& note, WallClock::time_point now) {
    const std::chrono::nanoseconds full = kI2pReleaseTime;
    if (note.state != I2pSessionNote::State::Time) return full;
    // With a note 3 s old, left is 7 s. With one 15 s old, left is -5 s and clamps to 0. With one
    // 4 s in the future, left is 14 s and clamps to 10 s.
    const std::chrono::nanoseconds left = note.at + kI2pReleaseTime - now;
    return std::clamp(left, std::chrono::nanoseconds::zero(), full);
}

}  // namespace vorlane_std::interfaces
