/*
 * Replaces and creates files so that a name holds either its whole old content or its whole new
 * content after a crash: a fresh temporary file is written and synced, renamed into place, and
 * then its directory is synced, with each failure tagged by the step it came from. replace_file
 * and create_file share write_temp and sync_directory_of. write_new_files runs the same steps over
 * a batch and writes every file before syncing any. write_via_temp_file and write_file_atomic wrap
 * replace_file for private files. read_file reads a bounded prefix; create_private_dirs and
 * warn_if_open_to_others deal with owner-only modes; StorageLock holds an flock on a directory's
 * lock file; report_unreadable_storage_entry keeps a process-wide, mutex-guarded set of paths it
 * has already warned about.
 */
#include "std/src/storage/file_routines.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/src/log.hpp"

namespace vorlane_std {

using vorlane_core::Bytes;
using vorlane_core::ByteView;

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swapping hands the descriptor this object held to `other`, which closes it when destroyed.
    // write_new_files relies on this in `fds[i] = Fd(-1)`, where the temporary closes the old
    // descriptor at the end of that statement.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now, reporting the error a delayed write may only show here.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// Reads errno, so it must run before any later call that could overwrite it; that is why callers
// capture it before unlinking a temporary file.
PlatformIoError last_error() {
    return PlatformIoError::from_errno(errno);
}

// Loops because write may store fewer bytes than asked for. A write interrupted by a signal is
// retried, and any other failure leaves errno set for last_error.
bool write_all(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Pages times page size: for example, 2,000,000 pages of 4096 bytes give 8,192,000,000 bytes. When
// sysconf cannot tell, the largest value is returned, so read_file refuses nothing on this ground.
std::uintmax_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return UINTMAX_MAX;
    return static_cast<std::uintmax_t>(pages) * static_cast<std::uintmax_t>(page_size);
}

// Syncing the directory makes a rename within it durable. A bare file name has an empty parent,
// which means the current directory.
std::expected<void, PlatformIoError> sync_directory_of(const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) return std::unexpected(last_error());
    return {};
}

// Writes a fresh temporary file and syncs it. Any file of that name goes first, so the new
// one gets `mode` whatever a crashed writer left, and O_EXCL never follows a symbolic link.
// With `exact_mode` the process mask does not apply.
std::expected<void, PlatformIoError> write_temp(const fs::path& tmp, ByteView bytes, mode_t mode,
                                                bool exact_mode = false) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return std::unexpected(last_error());
    // fchmod sets the bits exactly as given, restoring what the process mask removed at open.
    if (exact_mode && ::fchmod(fd.get(), mode) != 0) return std::unexpected(last_error());
    // Closing is checked because a deferred write error may surface only there. The caller unlinks
    // the file on any failure here.
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || fd.close() != 0)
        return std::unexpected(last_error());
    return {};
}

}  // namespace

// Two names that differ only in extension share one temporary file: "ab.cd" and "ab.ef" both give
// "ab.tmp".
fs::path temp_path_for(const fs::path& path) {
    fs::path tmp = path;
    tmp.replace_extension("tmp");
    return tmp;
}

std::expected<void, ReplaceError> replace_file(const fs::path& path, ByteView bytes, mode_t mode) {
    return replace_file(path, temp_path_for(path), bytes, mode);
}

// After a failed write or rename the temporary file is removed and the old file at `path` stays in
// place. Once the rename succeeds the new content is under `path`, so a failed directory sync has
// nothing to unlink.
std::expected<void, ReplaceError> replace_file(const fs::path& path, const fs::path& tmp,
                                               ByteView bytes, mode_t mode) {
    if (auto written = write_temp(tmp, bytes, mode); !written) {
        ::unlink(tmp.c_str());
        return std::unexpected(ReplaceError{ReplaceStep::Write, written.error()});
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Captured before unlink, which could change errno.
        PlatformIoError error = last_error();
        ::unlink(tmp.c_str());
        return std::unexpected(ReplaceError{ReplaceStep::Rename, std::move(error)});
    }
    if (auto synced = sync_directory_of(path); !synced)
        return std::unexpected(ReplaceError{ReplaceStep::SyncDirectory, synced.error()});
    return {};
}

std::vector<std::expected<void, ReplaceError>> write_new_files(std::span<const NewFile> files,
                                                               mode_t mode) {
    // Each entry starts as success and is overwritten only by `fail`, so `out[i]` tells at every
    // stage whether file i is still in the batch.
    std::vector<std::expected<void, ReplaceError>> out(files.size());
    std::vector<fs::path> temps;
    // temps and fds gain one entry per file in order, even for a file that failed, so index i
    // names the same file in files, temps, fds and out.
    std::vector<Fd> fds;
    temps.reserve(files.size());
    fds.reserve(files.size());
    // Drops file i from the batch: replacing its descriptor closes it, its temporary file is
    // unlinked, and the error is recorded. The invalid descriptor left behind keeps the file out
    // of the sync steps.
    const auto fail = [&](std::size_t i, ReplaceStep step, PlatformIoError error) {
        fds[i] = Fd(-1);
        ::unlink(temps[i].c_str());
        out[i] = std::unexpected(ReplaceError{step, std::move(error)});
    };
    // Every file is written before any is synced, so that the syncs are shared.
    for (std::size_t i = 0; i < files.size(); ++i) {
        temps.push_back(temp_path_for(files[i].path));
        const fs::path& tmp = temps.back();
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
            fds.emplace_back(-1);
            fail(i, ReplaceStep::Write, last_error());
            continue;
        }
        fds.emplace_back(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fds[i].valid() || !write_all(fds[i].get(), files[i].bytes))
            fail(i, ReplaceStep::Write, last_error());
    }
    // Counts the files whose write phase succeeded; failed ones already hold an invalid
    // descriptor.
    const auto open_count = static_cast<std::size_t>(
        std::count_if(fds.begin(), fds.end(), [](const Fd& fd) { return fd.valid(); }));
    if (open_count >= kFilesForOneSync) {
        // One sync of the file system costs about what a few file syncs do, and then carries
        // every file of the batch at once. It fails the batch as a whole: which file it could
        // not write it does not say.
        const auto first =
            std::find_if(fds.begin(), fds.end(), [](const Fd& fd) { return fd.valid(); });
        // syncfs on any one descriptor syncs the whole file system that file lives on.
        if (::syncfs(first->get()) != 0) {
            const PlatformIoError error = last_error();
            for (std::size_t i = 0; i < files.size(); ++i)
                if (fds[i].valid()) fail(i, ReplaceStep::Write, error);
        }
        // After a failed syncfs every descriptor is already invalid, and this loop does nothing.
        for (std::size_t i = 0; i < files.size(); ++i)
            if (fds[i].valid() && fds[i].close() != 0) fail(i, ReplaceStep::Write, last_error());
    } else {
        // Started together, the files' writeback finishes in the first file's sync, whose
        // journal commit carries the others' metadata: the later syncs cost little.
        for (auto& fd : fds)
            if (fd.valid()) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        // Short-circuiting skips close when fsync fails; fail then closes the descriptor.
        for (std::size_t i = 0; i < files.size(); ++i)
            if (fds[i].valid() && (::fsync(fds[i].get()) != 0 || fds[i].close() != 0))
                fail(i, ReplaceStep::Write, last_error());
    }
    // Tracks whether any file reached its final name; without one there is nothing for a directory
    // sync to make durable.
    bool renamed = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!out[i]) continue;
        if (::rename(temps[i].c_str(), files[i].path.c_str()) != 0) {
            fail(i, ReplaceStep::Rename, last_error());
            continue;
        }
        renamed = true;
    }
    if (!renamed) return out;
    // Only the first file's directory is synced, standing for the whole batch, which shares one
    // directory. Every file still marked as success was renamed, so on failure its final name is
    // unlinked and its outcome becomes a SyncDirectory failure.
    if (auto synced = sync_directory_of(files.front().path); !synced) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!out[i]) continue;
            ::unlink(files[i].path.c_str());
            out[i] = std::unexpected(ReplaceError{ReplaceStep::SyncDirectory, synced.error()});
        }
    }
    return out;
}

std::expected<void, ReplaceError> create_file(const fs::path& path, const fs::path& tmp,
                                              ByteView bytes, mode_t mode) {
    // `true` makes write_temp call fchmod, so the file gets exactly `mode` regardless of the
    // process mask.
    if (auto written = write_temp(tmp, bytes, mode, true); !written) {
        ::unlink(tmp.c_str());
        return std::unexpected(ReplaceError{ReplaceStep::Write, written.error()});
    }
    // rename_no_replace leaves an existing `path` alone; on EEXIST only the temporary file is
    // removed.
    if (auto placed = rename_no_replace(AT_FDCWD, tmp.c_str(), path.c_str()); !placed) {
        ::unlink(tmp.c_str());
        return std::unexpected(ReplaceError{ReplaceStep::Rename, placed.error()});
    }
    if (auto synced = sync_directory_of(path); !synced)
        return std::unexpected(ReplaceError{ReplaceStep::SyncDirectory, synced.error()});
    return {};
}

std::expected<void, PlatformIoError> rename_no_replace(int dir_fd, const char* from,
                                                       const char* to) {
    // renameat2 with RENAME_NOREPLACE checks and renames in one step. EINVAL or ENOSYS means the
    // kernel or file system does not support it, and the fallback below is tried.
    if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // linkat also fails with EEXIST when `to` exists, so the fallback never overwrites. Once
    // linked, the file is in place under `to`; unlinkat only removes the old name, and its result
    // does not change the outcome.
    if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) return std::unexpected(last_error());
    ::unlinkat(dir_fd, from, 0);
    return {};
}

std::expected<void, DriverError> write_via_temp_file(const fs::path& path, ByteView bytes) {
    auto replaced = replace_file(path, bytes, kPrivateFileMode);
    if (replaced) return {};
    // `text` refers into `replaced`, which outlives every use below.
    const std::string& text = replaced.error().error.message;
    switch (replaced.error().step) {
        case ReplaceStep::Write:
            return std::unexpected(DriverError::storage("Failed to write temp file: " + text));
        case ReplaceStep::Rename:
            return std::unexpected(DriverError::storage("Failed to rename temp file: " + text));
        case ReplaceStep::SyncDirectory:
            // SyncDirectory, and any value outside the enum, reach the message after the switch.
            break;
    }
    return std::unexpected(DriverError::storage("Failed to sync directory: " + text));
}

std::expected<void, PlatformIoError> write_file_atomic(const fs::path& path,
                                                       const vorlane_core::Identity& identity) {
    auto key = identity.private_key_bytes();
    // The identity's error is turned into text for a PlatformIoError of kind other.
    if (!key) return std::unexpected(PlatformIoError::other(std::string(to_string(key.error()))));
    auto replaced = replace_file(path, key->view(), kPrivateFileMode);
    // Only the PlatformIoError is passed on; which step failed is dropped.
    if (!replaced) return std::unexpected(std::move(replaced.error().error));
    return {};
}

std::expected<Bytes, PlatformIoError> read_file(const fs::path& path, std::size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    // Opening a directory read-only succeeds, so a directory is refused here with EISDIR before
    // any read.
    if (S_ISDIR(st.st_mode)) return std::unexpected(PlatformIoError::from_errno(EISDIR));
    // One byte past the bound tells the caller the file is longer.
    const std::size_t wanted = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    // st_size only sizes the reservation. For example, max_bytes 100 and a 5000-byte file give
    // wanted 101 and to_read 101.
    const std::uintmax_t to_read =
        std::min(static_cast<std::uintmax_t>(st.st_size), std::uintmax_t{wanted});
    // More than the machine's memory could never be held: refused by its size rather than by
    // the allocator, which would end the process.
    if (to_read > physical_memory_bytes())
        return std::unexpected(PlatformIoError::from_errno(EFBIG));
    Bytes out;
    out.reserve(static_cast<std::size_t>(to_read));
    std::uint8_t buf[65536];
    // Reads until end of file or until `wanted` bytes, whichever comes first, so a file that grew
    // or shrank since fstat is read as it is now, up to the bound.
    while (out.size() < wanted) {
        // Each read asks for at most the buffer size and never past `wanted`.
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, wanted - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // Zero bytes means end of file.
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

namespace {

// Makes the directory `dir` with `mode`, first its missing parents with the usual mode.
std::expected<void, PlatformIoError> make_dir(const fs::path& dir, mode_t mode) {
    // Tries the directory first. Only a missing parent (ENOENT) leads to creating parents,
    // recursively, stopping at the root, whose parent path equals itself.
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    if (errno == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
        // Parents get 0777, which the process mask then narrows.
        if (auto parent = make_dir(dir.parent_path(), 0777); !parent) return parent;
        if (::mkdir(dir.c_str(), mode) == 0) return {};
    }
    // errno here comes from the last mkdir. EEXIST is accepted only when the existing entry, as
    // stat sees it through symbolic links, is a directory, and its mode is left as it is.
    if (errno != EEXIST) return std::unexpected(last_error());
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(PlatformIoError::from_errno(ENOTDIR));
    return {};
}

}  // namespace

std::expected<void, PlatformIoError> create_private_dirs(const fs::path& path) {
    // Only the directory itself holds keys; its parents get the usual mode.
    fs::path dir = path.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();  // "storage/" names "storage"
    return make_dir(dir, kPrivateDirMode);
}

void warn_if_open_to_others(const fs::path& path, std::string_view what) {
    struct stat st {};
    // A path that cannot be examined, including a missing one, gives no warning.
    if (::stat(path.c_str(), &st) != 0) return;
    const mode_t mode = st.st_mode & 07777;
    // Any group or other bit triggers the warning: 0755 masks to 055 and is reported as "0755",
    // while 0700 passes silently.
    if ((mode & 077) == 0) return;
    VORLANE_LOG(kStorageTarget, Warn,
                "{} {} is open to group or others (mode {:04o}); it holds private keys, "
                "restrict it to its owner",
                what, path.string(), mode);
}

// The lock file is opened without following a symbolic link and is not removed here. The lock
// lasts as long as the descriptor stays open, and StorageLock owns the descriptor from here on.
std::expected<StorageLock, DriverError> StorageLock::acquire(const fs::path& dir) {
    const fs::path path = dir / "lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0)
        return std::unexpected(DriverError::storage(
            fmt::format("cannot open lock file {}: {}", path.string(), to_string(last_error()))));
    // LOCK_NB makes flock fail at once with EWOULDBLOCK when another descriptor holds the lock,
    // instead of waiting. A call interrupted by a signal is retried.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        PlatformIoError error = last_error();
        ::close(fd);
        if (error.os_code == EWOULDBLOCK)
            return std::unexpected(DriverError::storage(
                fmt::format("storage directory {} is in use by another process", dir.string())));
        return std::unexpected(DriverError::storage(
            fmt::format("cannot lock storage directory {}: {}", dir.string(), to_string(error))));
    }
    return StorageLock(fd);
}

// Closing the old descriptor releases its lock before this object takes `other`'s. The self check
// keeps an object from closing the lock it holds.
StorageLock& StorageLock::operator=(StorageLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

StorageLock::~StorageLock() {
    if (fd_ >= 0) ::close(fd_);
}

void report_unreadable_storage_entry(const fs::path& dir, std::string_view name) {
    // `reported` and its cap are shared by all calls in the process and guarded by `mutex`, so
    // concurrent scans name each path only once.
    static constexpr std::size_t kMaxNamed = 32;
    static std::mutex mutex;
    static std::set<std::string> reported;
    const std::string path = (dir / name).string();
    std::lock_guard<std::mutex> guard(mutex);
    // Once 32 paths are named, every call returns here, repeats included.
    if (reported.size() >= kMaxNamed) return;
    if (!reported.insert(path).second) return;
    VORLANE_LOG(kStorageTarget, Warn, "Skipping unreadable storage entry: {}", path);
    // True only on the insertion that filled the set, so the closing line is logged once.
    if (reported.size() == kMaxNamed)
        VORLANE_LOG(kStorageTarget, Warn,
                    "{} unreadable storage entries named; further ones are skipped silently",
                    kMaxNamed);
}

}  // namespace vorlane_std
