// The file routines every store on disk shares: whole-file replacement that survives a crash
// or a power loss at any instant, whole-file reading, private directories, the lock that keeps
// a second process out of a storage directory, hexadecimal names, and the once-per-path report
// of a directory entry that cannot be read.
//
// A file is replaced by writing a fresh temporary file beside it (its name with the extension
// replaced by "tmp"), syncing it, renaming it over the old one and syncing the directory: at
// every instant the name holds either the whole old content or the whole new one, also after
// a power loss. The temporary file is created anew each time, never through a symbolic link.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"
#include "std/src/driver/error.hpp"

namespace vorlane_std {

inline constexpr std::string_view kStorageTarget = "vorlane_std::storage";

// The nesting a storage file's MessagePack value may reach, counting itself as the first
// level.
inline constexpr std::uint32_t kStorageMaxDepth = 1024;

// Files that hold keys or node state: owner only.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// `path` with its extension replaced by "tmp" ("ab.cd" gives "ab.tmp"); a name without an
// extension gets ".tmp" appended.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// The step of a replacement that failed.
enum class ReplaceStep : std::uint8_t { Write, Rename, SyncDirectory };

struct ReplaceError {
    ReplaceStep step;
    PlatformIoError error;
};

// Replaces the file at `path` with `bytes` through its temporary file, created with `mode`
// (before the process mask). On failure the old file is untouched and the temporary file is
// removed. A directory that cannot be synced fails the replacement too: the new content is in
// place, but a power loss could still bring the old one back.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                               vorlane_core::ByteView bytes, mode_t mode);

// One file of write_new_files.
struct NewFile {
    std::filesystem::path path;
    vorlane_core::ByteView bytes;
};

// From this many files on, write_new_files syncs the whole file system once instead of each
// file.
inline constexpr std::size_t kFilesForOneSync = 32;

// Places many new files in one directory at once, each as replace_file would (written and
// synced under its temporary name, then renamed), with the syncs shared: every temporary file
// is written before any is synced, and then they are synced together (their writeback
// started at once and each synced, or from kFilesForOneSync files on, the file system synced
// once); then all are renamed and the directory is synced once for the batch. At every instant
// each name is absent or holds its whole content. The outcome per file, in order. When the
// directory cannot be synced, the files renamed before are removed again: a power loss could
// take them, so they must not be reported as stored.
std::vector<std::expected<void, ReplaceError>> write_new_files(std::span<const NewFile> files,
                                                               mode_t mode);

// Renames `from` to `to`, both relative to the directory `dir_fd` (or AT_FDCWD), unless `to`
// exists, which fails with EEXIST and leaves both alone. Where the file system cannot rename
// that way, a hard link and an unlink do the same.
std::expected<void, PlatformIoError> rename_no_replace(int dir_fd, const char* from,
                                                       const char* to);

// replace_file with the temporary file at `tmp` (in the same directory as `path`).
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                               const std::filesystem::path& tmp,
                                               vorlane_core::ByteView bytes, mode_t mode);

// Places a new file at `path` holding `bytes`: written and synced as `tmp` (in the same
// directory) with exactly `mode`, whatever the process mask, then given its name, which it
// never takes from a file that is already there (the step Rename fails with EEXIST, and that
// file is left alone), then the directory synced. On failure no temporary file is left.
std::expected<void, ReplaceError> create_file(const std::filesystem::path& path,
                                              const std::filesystem::path& tmp,
                                              vorlane_core::ByteView bytes, mode_t mode);

// replace_file for a private file; the failure as `DriverError` Storage: "Failed to write temp
// file: {}", "Failed to rename temp file: {}" or "Failed to sync directory: {}".
std::expected<void, DriverError> write_via_temp_file(const std::filesystem::path& path,
                                                     vorlane_core::ByteView bytes);

// Writes the identity's 64 private-key bytes (X25519, then Ed25519) to `path` through a private
// temporary file.
std::expected<void, PlatformIoError> write_file_atomic(const std::filesystem::path& path,
                                                       const vorlane_core::Identity& identity);

// The whole content of the file at `path`; of a file that holds more than `max_bytes`, only
// the first `max_bytes` + 1 bytes, so that a file of a known size is judged without being read
// into memory whole. A file larger than the machine's memory is refused ("File too large").
std::expected<vorlane_core::Bytes, PlatformIoError> read_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes = SIZE_MAX);

// Creates `path` owner-only, and its missing parents with the mode the process mask allows. An
// existing directory is left as it is.
std::expected<void, PlatformIoError> create_private_dirs(const std::filesystem::path& path);

// Warns when the file or directory at `path` exists and can be reached by group or others;
// `what` names it in the warning ("storage directory", "key file").
void warn_if_open_to_others(const std::filesystem::path& path, std::string_view what);

// An exclusive lock on a storage directory, held while the object lives: the file "lock" in
// the directory, locked with flock, so two processes never share a storage directory's files
// (nor the names of their temporary files).
class StorageLock {
public:
    // Fails with `DriverError` Storage when another holder has the directory, or the lock
    // file cannot be opened.
    static std::expected<StorageLock, DriverError> acquire(const std::filesystem::path& dir);

    StorageLock(StorageLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    StorageLock& operator=(StorageLock&& other) noexcept;
    StorageLock(const StorageLock&) = delete;
    StorageLock& operator=(const StorageLock&) = delete;
    ~StorageLock();

private:
    explicit StorageLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Two lower-case hexadecimal digits per byte.
inline std::string hex_encode(vorlane_core::ByteView bytes) {
    return vorlane_core::to_hex(bytes);
}
// Pairs of hexadecimal digits of either case; absent for any other character or an odd length.
inline std::optional<vorlane_core::Bytes> hex_decode(std::string_view text) {
    return vorlane_core::from_hex(text);
}

// Reports an entry of a storage directory that cannot be read: the first 32 distinct paths of
// the process are named once each, then one line says that further ones go unnamed.
void report_unreadable_storage_entry(const std::filesystem::path& dir, std::string_view name);

}  // namespace vorlane_std
