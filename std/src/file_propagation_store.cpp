#include "std/src/file_propagation_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/line_throttle.hpp"
#include "core/src/log.hpp"
#include "std/src/ini_config/text.hpp"
#include "std/src/platform_io_error.hpp"
#include "std/src/storage/batch_writer.hpp"
#include "std/src/storage/file_routines.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std {

using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::Hash32;

namespace fs = std::filesystem;

namespace {

// Digits only after at most one leading "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An integer, or else a finite fraction from 0 (a negative zero counts) up to below 2^64,
// cut to its whole part.
std::optional<std::uint64_t> parse_received(std::string_view text) {
    if (auto whole = parse_decimal(text)) return whole;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    if (!is_decimal_notation(body)) return std::nullopt;
    const double v = read_c_double(text);
    if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

namespace {

int hex_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The longest name format_message_file_name writes: 64 digits, three numbers, three "_".
constexpr std::size_t kMaxNameLength = 64 + 20 + 3 + 20 + 3;

// Writes the name into `buf`, giving its length. Opening compares every name it lists with
// this, so it allocates nothing.
std::size_t format_name_to(char (&buf)[kMaxNameLength], const Hash32& message_id,
                           std::uint64_t received_time, std::uint8_t stamp_value,
                           std::uint64_t sequence_number) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char* p = buf;
    for (std::uint8_t b : message_id) {
        *p++ = kDigits[b >> 4];
        *p++ = kDigits[b & 15];
    }
    char* const end = buf + kMaxNameLength;
    *p++ = '_';
    p = std::to_chars(p, end, received_time).ptr;
    *p++ = '_';
    p = std::to_chars(p, end, stamp_value).ptr;
    *p++ = '_';
    p = std::to_chars(p, end, sequence_number).ptr;
    return static_cast<std::size_t>(p - buf);
}

// Whether `name` is exactly the name format_message_file_name gives the fields it parsed to.
bool is_canonical_name(std::string_view name, const MessageFileName& parsed) {
    if (!parsed.tail_value) return false;
    char canonical[kMaxNameLength];
    return name ==
           std::string_view(canonical, format_name_to(canonical, parsed.message_id, parsed.received,
                                                      parsed.stamp_value, *parsed.tail_value));
}

}  // namespace

std::optional<MessageFileName> parse_message_file_name(std::string_view name) {
    std::string_view fields[4];
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        if (count == 4) return std::nullopt;
        const std::size_t sep = name.find('_', start);
        fields[count++] = name.substr(start, sep - start);
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    if (count < 3) return std::nullopt;

    MessageFileName out;
    if (fields[0].size() != 64) return std::nullopt;
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hex_nibble(fields[0][2 * i]);
        const int lo = hex_nibble(fields[0][2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.message_id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }

    auto received = parse_received(fields[1]);
    if (!received) return std::nullopt;
    out.received = *received;

    auto stamp = parse_decimal(fields[2]);
    if (!stamp || *stamp > 255) return std::nullopt;
    out.stamp_value = static_cast<std::uint8_t>(*stamp);

    if (count == 4) {
        auto tail = parse_decimal(fields[3]);
        if (!tail || *tail == 0) return std::nullopt;
        out.tail_value = tail;
    }
    return out;
}

std::string format_message_file_name(const Hash32& message_id, std::uint64_t received_time,
                                     std::uint8_t stamp_value, std::uint64_t sequence_number) {
    char buf[kMaxNameLength];
    return std::string(
        buf, format_name_to(buf, message_id, received_time, stamp_value, sequence_number));
}

namespace {

// The sequence mark: the highest sequence number that may be missing from the names in the
// directory (its message removed, or its file left unrenamed), in decimal. Without it a
// restart after the newest messages were removed would hand their numbers out again, and a
// peer already past them would never be offered the new messages. Its name is no message
// file's, and its temporary name ends in ".tmp", so the listing passes over both.
constexpr std::string_view kSequenceFileName = "sequence";

// Whether `name` is one this store gives a file while it writes it: the temporary name of a
// message file named as format_message_file_name names it, or of the sequence mark. Names of
// other forms are not the store's own: they may be anybody's, so they are left alone.
bool is_own_temporary(std::string_view name) {
    if (!name.ends_with(".tmp")) return false;
    const std::string_view final_name = name.substr(0, name.size() - 4);
    if (final_name != kSequenceFileName) {
        const auto parsed = parse_message_file_name(final_name);
        if (!parsed || !is_canonical_name(final_name, *parsed)) return false;
    }
    return temp_path_for(fs::path(final_name)) == fs::path(name);
}

// Deletes the temporary files that writes cut short by a crash left behind: nothing would ever
// replace or count them, so they would hold their room on the disk for good. Each is looked at
// again as it stands now, and only a regular file goes: never a directory, and a symbolic
// link neither with what it points to.
void remove_leftover_temporaries(int dir_fd, const fs::path& dir,
                                 const std::vector<std::string>& names) {
    std::size_t failed = 0;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        // One line for them all: a file system that refuses one refuses the rest.
        if (failed++ == 0)
            VORLANE_LOG(kPropagationStoreTarget, Warn, "cannot delete the temporary file {}: {}",
                        (dir / name).string(), to_string(PlatformIoError::from_errno(errno)));
    }
    if (failed > 1)
        VORLANE_LOG(kPropagationStoreTarget, Warn,
                    "{} temporary files left in {} could not be deleted", failed, dir.string());
}

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Reads the first 16 bytes of the regular file `name` in `dir_fd`, with its size.
struct Head {
    std::uint64_t size = 0;
    vorlane_core::DestinationHash destination;
};
std::optional<Head> read_head16(int dir_fd, const char* name) {
    // Non-blocking, so that a FIFO someone left in the directory cannot hold the opening up.
    Fd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < FilePropagationStore::kMinMessageSize || size > UINT32_MAX) return std::nullopt;
    Head head{size, {}};
    std::size_t got = 0;
    while (got < 16) {
        const ssize_t n = ::read(fd.get(), head.destination.data() + got, 16 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return head;
}

// The file names the listing found that are not the ones their fields give, by the place of
// their entry in the listing.
using OtherNames = std::vector<std::pair<std::uint32_t, std::string>>;

const std::string* other_name(const OtherNames& names, std::uint32_t at) {
    auto it = std::lower_bound(names.begin(), names.end(), at,
                               [](const auto& n, std::uint32_t i) { return n.first < i; });
    return it != names.end() && it->first == at ? &it->second : nullptr;
}

// Deletes the file of a copy that is not indexed; false when it stays.
bool delete_copy(int dir_fd, const fs::path& dir, const StoredMessage& e,
                 const std::string* odd_name) {
    const std::string name = odd_name ? *odd_name
                                      : format_message_file_name(e.message_id, e.received_time,
                                                                 e.stamp_value, e.sequence_number);
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    VORLANE_LOG(kPropagationStoreTarget, Warn, "cannot delete the older copy {}: {}",
                (dir / name).string(), to_string(PlatformIoError::from_errno(errno)));
    return false;
}

std::uint64_t word_at(const std::uint8_t* p) {
    return vorlane_core::detail::big_endian_word(p);
}

std::optional<std::uint64_t> read_sequence_mark(const fs::path& dir) {
    auto bytes = read_file(dir / kSequenceFileName, 64);
    if (!bytes) {
        if (!bytes.error().not_found())
            VORLANE_LOG(kPropagationStoreTarget, Warn, "cannot read {}: {}",
                        (dir / kSequenceFileName).string(), to_string(bytes.error()));
        return std::nullopt;
    }
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        VORLANE_LOG(kPropagationStoreTarget, Warn,
                    "{} does not hold a sequence number; numbering goes on from the files",
                    (dir / kSequenceFileName).string());
        return std::nullopt;
    }
    return value;
}

}  // namespace

// A sort key that keeps the comparisons in a small contiguous array: up to two 64-bit words
// and a 32-bit one, compared in that order, and the entry's slot.
struct FilePropagationStore::SortKey {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint32_t c = 0;
    std::uint32_t at = 0;

    SortKey() = default;
    SortKey(std::uint64_t a_, std::uint64_t b_, std::uint32_t c_, std::uint32_t at_)
        : a(a_), b(b_), c(c_), at(at_) {}
    SortKey(std::uint64_t a_, std::uint32_t c_, std::uint32_t at_) : a(a_), c(c_), at(at_) {}

    friend bool operator<(const SortKey& x, const SortKey& y) {
        if (x.a != y.a) return x.a < y.a;
        if (x.b != y.b) return x.b < y.b;
        return x.c < y.c;
    }
};

std::expected<FilePropagationStore, StorageError> FilePropagationStore::open(fs::path dir,
                                                                             std::uint64_t limit) {
    if (auto made = create_private_dirs(dir); !made) {
        VORLANE_LOG(kPropagationStoreTarget, Warn, "cannot create the message store {}: {}",
                    dir.string(), to_string(made.error()));
        return std::unexpected(StorageError::Io);
    }
    std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
    if (!listing) {
        VORLANE_LOG(kPropagationStoreTarget, Warn, "cannot list the message store {}: {}",
                    dir.string(), to_string(PlatformIoError::from_errno(errno)));
        return std::unexpected(StorageError::Io);
    }
    const int dir_fd = ::dirfd(listing.get());

    FilePropagationStore store(std::move(dir), limit);
    // Counted first, so that the entries are written once into memory of their final size:
    // listing a directory again costs less than growing a large array (on a virtual machine a
    // fresh page can cost as much as opening a file).
    std::size_t listed = 0;
    for (errno = 0; ::readdir(listing.get()) != nullptr; errno = 0)
        ++listed;
    ::rewinddir(listing.get());
    std::vector<StoredMessage> found;
    found.reserve(listed);
    OtherNames found_names;
    std::vector<std::string> leftovers;
    for (;;) {
        errno = 0;
        const dirent* ent = ::readdir(listing.get());
        if (ent == nullptr) {
            // A listing cut short would pass for a store that lost messages.
            if (errno != 0) {
                VORLANE_LOG(kPropagationStoreTarget, Warn, "cannot list the message store {}: {}",
                            store.dir_.string(), to_string(PlatformIoError::from_errno(errno)));
                return std::unexpected(StorageError::Io);
            }
            break;
        }
        const std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        if (!is_valid_utf8(name)) {
            report_unreadable_storage_entry(store.dir_, name);
            continue;
        }
        // A write cut short, or the sequence mark's own replacement: never indexed.
        if (name.size() > 3 && name.ends_with(".tmp")) {
            if (is_own_temporary(name)) leftovers.emplace_back(name);
            continue;
        }
        if (name == kSequenceFileName) continue;
        const auto parsed = parse_message_file_name(name);
        const auto head = parsed ? read_head16(dir_fd, ent->d_name) : std::nullopt;
        if (!head) {
            report_unreadable_storage_entry(store.dir_, name);
            continue;
        }
        StoredMessage& e = found.emplace_back();
        e.message_id = parsed->message_id;
        e.destination_hash = head->destination;
        e.received_time = parsed->received;
        e.stamp_value = parsed->stamp_value;
        e.sequence_number = parsed->tail_value.value_or(0);
        e.size = static_cast<std::uint32_t>(head->size);
        if (!is_canonical_name(name, *parsed))
            found_names.emplace_back(static_cast<std::uint32_t>(found.size() - 1), name);
        store.bytes_used_ += head->size;
    }
    remove_leftover_temporaries(dir_fd, store.dir_, leftovers);

    // The entries by id, through keys of the id's first 16 bytes (the rest decides only between
    // keys that are equal so far, practically never). The array serves the other orders next.
    std::vector<SortKey> by_id(found.size());
    for (std::uint32_t i = 0; i < found.size(); ++i)
        by_id[i] = {word_at(found[i].message_id.data()), word_at(found[i].message_id.data() + 8), i,
                    i};
    std::sort(by_id.begin(), by_id.end(), [&](const SortKey& x, const SortKey& y) {
        if (x.a != y.a || x.b != y.b) return x < y;
        if (auto c = found[x.at].message_id <=> found[y.at].message_id; c != 0) return c < 0;
        return x.at < y.at;
    });

    // One entry per id: the file written last (the higher sequence number, a numbered one
    // before an unnumbered one) is the one a rewrite that was cut short meant to keep; between
    // equals, the one listed later. The other copies are deleted, as that rewrite would have
    // done: left behind, a copy would bring the message back once the kept one is removed.
    std::vector<std::uint32_t> id_order;
    id_order.reserve(by_id.size());
    std::vector<std::uint32_t> dropped;
    for (std::size_t i = 0; i < by_id.size();) {
        std::size_t best = i;
        std::size_t j = i + 1;
        for (; j < by_id.size() && found[by_id[j].at].message_id == found[by_id[i].at].message_id;
             ++j)
            if (found[by_id[j].at].sequence_number >= found[by_id[best].at].sequence_number)
                best = j;
        for (std::size_t k = i; k < j; ++k) {
            if (k == best) continue;
            const StoredMessage& copy = found[by_id[k].at];
            if (delete_copy(dir_fd, store.dir_, copy, other_name(found_names, by_id[k].at)))
                store.bytes_used_ -= copy.size;
            dropped.push_back(by_id[k].at);
        }
        id_order.push_back(by_id[best].at);
        i = j;
    }
    std::sort(dropped.begin(), dropped.end());
    for (const auto& [at, name] : found_names)
        if (!std::binary_search(dropped.begin(), dropped.end(), at))
            store.other_names_.emplace(found[at].message_id, name);
    found_names = {};
    if (dropped.empty()) {
        store.entries_ = std::move(found);
    } else {
        // Rare: gathered in id order, without the copies.
        store.entries_.reserve(id_order.size());
        for (std::uint32_t& at : id_order) {
            store.entries_.push_back(found[at]);
            at = static_cast<std::uint32_t>(store.entries_.size() - 1);
        }
    }
    found = {};
    std::vector<std::uint32_t> unnumbered;
    for (std::uint32_t slot = 0; slot < store.entries_.size(); ++slot) {
        const std::uint64_t number = store.entries_[slot].sequence_number;
        if (number == 0)
            unnumbered.push_back(slot);
        else
            store.last_sequence_ = std::max(store.last_sequence_, number);
    }
    if (auto mark = read_sequence_mark(store.dir_)) {
        store.sequence_mark_->raise(*mark);
        store.last_sequence_ = std::max(store.last_sequence_, *mark);
    }

    // Numbering, oldest first, so that the order of the numbers is the order of arrival.
    std::sort(unnumbered.begin(), unnumbered.end(), [&](std::uint32_t a, std::uint32_t b) {
        const StoredMessage& x = store.entries_[a];
        const StoredMessage& y = store.entries_[b];
        return message_store_order({x.received_time, x.message_id},
                                   {y.received_time, y.message_id});
    });
    bool renamed = false;
    bool unrenamed = false;
    for (std::uint32_t slot : unnumbered) {
        StoredMessage& e = store.entries_[slot];
        e.sequence_number = ++store.last_sequence_;
        auto old_name = store.other_names_.find(e.message_id);
        const std::string new_name = format_message_file_name(e.message_id, e.received_time,
                                                              e.stamp_value, e.sequence_number);
        // Never over another file: one of that name that could not be indexed is not ours to
        // destroy.
        if (rename_no_replace(dir_fd, old_name->second.c_str(), new_name.c_str())) {
            store.other_names_.erase(old_name);
            renamed = true;
        } else {
            // Numbered again at the next opening.
            unrenamed = true;
        }
    }
    if (renamed) ::fsync(dir_fd);
    // The numbers of files still unnumbered on disk must not come back after a restart.
    if (unrenamed) (void)store.keep_sequence_mark(store.last_sequence_);

    store.build_indexes(std::move(id_order), std::move(by_id));
    return store;
}

fs::path FilePropagationStore::path_of(const StoredMessage& entry) const {
    if (!other_names_.empty())
        if (auto it = other_names_.find(entry.message_id); it != other_names_.end())
            return dir_ / it->second;
    return path_of_fields(entry);
}

fs::path FilePropagationStore::path_of_fields(const StoredMessage& entry) const {
    return dir_ / format_message_file_name(entry.message_id, entry.received_time, entry.stamp_value,
                                           entry.sequence_number);
}

const StoredMessage* FilePropagationStore::find(const Hash32& message_id) const {
    auto slot = slot_of(message_id);
    return slot ? &entries_[*slot] : nullptr;
}

std::expected<void, StorageError> FilePropagationStore::write(const Hash32& message_id,
                                                              std::uint64_t received_time,
                                                              std::uint8_t stamp_value,
                                                              ByteView content) {
    if (content.size() < kMinMessageSize) return std::unexpected(StorageError::Corrupt);
    // Sizes are kept in 32 bits; a bigger message has no room here whatever the limit.
    if (content.size() > UINT32_MAX) return std::unexpected(StorageError::Full);
    const auto old_slot = slot_of(message_id);
    const std::uint64_t freed = old_slot ? entries_[*old_slot].size : 0;
    const std::uint64_t kept = bytes_used_ - std::min(bytes_used_, freed);
    if (content.size() > byte_limit_ || kept + bytes_reserved_ > byte_limit_ - content.size())
        return std::unexpected(StorageError::Full);

    const StoredMessage entry = next_entry(message_id, received_time, stamp_value, content);
    const fs::path path = path_of_fields(entry);
    if (auto replaced = replace_file(path, content, kPrivateFileMode); !replaced) {
        // The file may be in place without its directory synced: it must not outlive the
        // failure that the caller is told of.
        if (replaced.error().step == ReplaceStep::SyncDirectory) ::unlink(path.c_str());
        VORLANE_LOG(kPropagationStoreTarget, Warn, "cannot write message file {}: {}",
                    path.string(), to_string(replaced.error().error));
        return std::unexpected(StorageError::Io);
    }
    if (old_slot) {
        const fs::path old_path = path_of(entries_[*old_slot]);
        if (old_path != path) ::unlink(old_path.c_str());
        erase(*old_slot);
        other_names_.erase(message_id);
    }
    insert(entry);
    bytes_used_ = kept + content.size();
    return {};
}

std::expected<PendingMessage, StorageError> FilePropagationStore::reserve(
    const Hash32& message_id, std::uint64_t received_time, std::uint8_t stamp_value,
    ByteView content) {
    if (content.size() < kMinMessageSize) return std::unexpected(StorageError::Corrupt);
    const std::uint64_t taken = bytes_used_ + bytes_reserved_;
    if (content.size() > UINT32_MAX || content.size() > byte_limit_ ||
        taken > byte_limit_ - content.size())
        return std::unexpected(StorageError::Full);
    PendingMessage pending{next_entry(message_id, received_time, stamp_value, content), {}};
    pending.path = path_of_fields(pending.entry);
    bytes_reserved_ += pending.entry.size;
    return pending;
}

StoredMessage FilePropagationStore::next_entry(const Hash32& message_id,
                                               std::uint64_t received_time,
                                               std::uint8_t stamp_value, ByteView content) {
    StoredMessage entry;
    entry.message_id = message_id;
    entry.destination_hash = *vorlane_core::DestinationHash::from_prefix(content);
    entry.received_time = received_time;
    entry.stamp_value = stamp_value;
    entry.size = static_cast<std::uint32_t>(content.size());
    // Taken whatever comes of the write: a file that reached its name before a later step
    // failed must not share its number with the next message.
    entry.sequence_number = ++last_sequence_;
    return entry;
}

void FilePropagationStore::commit(const PendingMessage& message) {
    bytes_reserved_ -= std::min<std::uint64_t>(bytes_reserved_, message.entry.size);
    insert(message.entry);
    bytes_used_ += message.entry.size;
}

void FilePropagationStore::release(const PendingMessage& message) {
    bytes_reserved_ -= std::min<std::uint64_t>(bytes_reserved_, message.entry.size);
}

// The lines a writer's failed removals leave: a disk that refuses one refuses many.
struct FilePropagationStore::FailureLines {
    std::mutex mutex;
    vorlane_core::LineThrottle throttle;

    vorlane_core::LineThrottle::Verdict admit() {
        std::lock_guard lock(mutex);
        return throttle.admit(vorlane_core::LineThrottle::Clock::now());
    }
};

void FilePropagationStore::hand_removals_to(std::shared_ptr<BatchFileWriter> writer) {
    writer_ = std::move(writer);
    if (!failure_lines_) failure_lines_ = std::make_shared<FailureLines>();
}

std::expected<RemoveOutcome, StorageError> FilePropagationStore::remove(const Hash32& message_id) {
    const auto slot = slot_of(message_id);
    if (!slot) return RemoveOutcome::NotPresent;
    const StoredMessage& entry = entries_[*slot];
    // The newest number leaves the names with this file; the mark keeps it from coming back.
    const std::uint64_t number = entry.sequence_number;
    const bool newest = number > sequence_mark_->get() && number >= highest_sequence_number();
    fs::path path = path_of(entry);
    if (writer_) {
        BatchFileWriter::Removal removal;
        if (newest) {
            // Written before the file goes, or the file stays: until the next opening finds
            // it again, its name keeps its number. Whether it is still needed is decided on
            // the writer, in order with the marks before it: one of them may have covered
            // the number by then, or failed, so that this one must be written after all.
            const std::string text = sequence_mark_text(last_sequence_);
            removal.first = BatchFileWriter::Replacement{
                dir_ / kSequenceFileName,
                Bytes(text.begin(), text.end()),
                kPrivateFileMode,
                [lines = failure_lines_, path](const fs::path& mark, const ReplaceError& e) {
                    if (const auto v = lines->admit(); v.write)
                        VORLANE_LOG(kPropagationStoreTarget, Warn,
                                    "cannot write {}: {}; {} stays until the next start{}",
                                    mark.string(), to_string(e.error), path.string(),
                                    vorlane_core::held_back_note(v.held_back));
                },
                [mark = sequence_mark_, number] { return mark->get() < number; },
                [mark = sequence_mark_, written = last_sequence_] { mark->raise(written); }};
        }
        removal.path = std::move(path);
        // Told the path, so that it holds no copy of its own.
        removal.failed = [lines = failure_lines_](const fs::path& file, const PlatformIoError& e) {
            if (const auto v = lines->admit(); v.write)
                VORLANE_LOG(kPropagationStoreTarget, Warn,
                            "cannot delete message file {}: {}; it stays until the next start{}",
                            file.string(), to_string(e), vorlane_core::held_back_note(v.held_back));
        };
        writer_->remove(std::move(removal));
    } else {
        // Deleted without the mark, the file would take its number out of reach of the next
        // opening, which would hand it out again to a message a peer is never offered.
        if (newest && !keep_sequence_mark(last_sequence_)) return std::unexpected(StorageError::Io);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            VORLANE_LOG(kPropagationStoreTarget, Warn, "cannot delete message file {}: {}",
                        path.string(), to_string(PlatformIoError::from_errno(errno)));
            return std::unexpected(StorageError::Io);
        }
    }
    bytes_used_ -= std::min<std::uint64_t>(bytes_used_, entry.size);
    other_names_.erase(message_id);
    erase(*slot);
    return RemoveOutcome::Removed;
}

std::expected<Bytes, StorageError> FilePropagationStore::read(const Hash32& message_id) const {
    const StoredMessage* entry = find(message_id);
    if (entry == nullptr) return std::unexpected(StorageError::NotFound);
    const fs::path path = path_of(*entry);
    auto bytes = read_file(path);
    if (!bytes) {
        VORLANE_LOG(kPropagationStoreTarget, Warn, "cannot read message file {}: {}", path.string(),
                    to_string(bytes.error()));
        return std::unexpected(StorageError::Io);
    }
    return std::move(*bytes);
}

std::string FilePropagationStore::sequence_mark_text(std::uint64_t sequence) {
    return fmt::format("{}\n", sequence);
}

bool FilePropagationStore::keep_sequence_mark(std::uint64_t sequence) {
    if (sequence <= sequence_mark_->get()) return true;
    const std::string text = sequence_mark_text(sequence);
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = replace_file(dir_ / kSequenceFileName, bytes, kPrivateFileMode); !written) {
        VORLANE_LOG(kPropagationStoreTarget, Warn, "cannot write {}: {}",
                    (dir_ / kSequenceFileName).string(), to_string(written.error().error));
        return false;
    }
    sequence_mark_->raise(sequence);
    return true;
}

// --- Indexes -------------------------------------------------------------------------------
//
// Each order is a sorted array of slots into `entries_`, and every order ends in the id, so an
// indexed entry has exactly one place in each and is found by a binary search. Removing moves
// the last entry into the freed slot, so `entries_` stays dense.

bool FilePropagationStore::before(Order order, const StoredMessage& a, const StoredMessage& b) {
    switch (order) {
        case Order::Id:
            break;
        case Order::Sequence:
            if (a.sequence_number != b.sequence_number)
                return a.sequence_number < b.sequence_number;
            break;
        case Order::Destination:
            if (auto c = a.destination_hash <=> b.destination_hash; c != 0) return c < 0;
            break;
        case Order::Size:
            // Equal sizes by descending id: see eviction_walk.
            if (a.size != b.size) return a.size < b.size;
            return vorlane_core::detail::order_bytes<32>(a.message_id.data(), b.message_id.data()) >
                   0;
        case Order::Received:
            if (a.received_time != b.received_time) return a.received_time < b.received_time;
            break;
    }
    return vorlane_core::detail::order_bytes<32>(a.message_id.data(), b.message_id.data()) < 0;
}

FilePropagationStore::Slots& FilePropagationStore::slots(Order order) {
    switch (order) {
        case Order::Id:
            return by_id_;
        case Order::Sequence:
            return by_sequence_;
        case Order::Destination:
            return by_destination_;
        case Order::Size:
            return by_size_;
        case Order::Received:
            break;
    }
    return by_received_;
}

std::size_t FilePropagationStore::position(Order order, const StoredMessage& entry) {
    Slots& s = slots(order);
    auto it = std::lower_bound(s.begin(), s.end(), entry, [&](std::uint32_t slot, const auto& e) {
        return before(order, entries_[slot], e);
    });
    return static_cast<std::size_t>(it - s.begin());
}

void FilePropagationStore::insert(const StoredMessage& entry) {
    const auto slot = static_cast<std::uint32_t>(entries_.size());
    for (Order order : kOrders) {
        const std::size_t at = position(order, entry);
        Slots& s = slots(order);
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), slot);
    }
    entries_.push_back(entry);
}

void FilePropagationStore::erase(std::uint32_t slot) {
    for (Order order : kOrders) {
        Slots& s = slots(order);
        s.erase(s.begin() + static_cast<std::ptrdiff_t>(position(order, entries_[slot])));
    }
    const auto last = static_cast<std::uint32_t>(entries_.size() - 1);
    if (slot != last) {
        for (Order order : kOrders)
            slots(order)[position(order, entries_[last])] = slot;
        entries_[slot] = entries_[last];
    }
    entries_.pop_back();
}

void FilePropagationStore::build_indexes(Slots id_order, std::vector<SortKey> keys) {
    // Fresh memory is dear (see open): the spare room goes only when there is much of it.
    if (entries_.capacity() - entries_.size() > entries_.size() / 8) entries_.shrink_to_fit();
    const auto n = static_cast<std::uint32_t>(entries_.size());
    // Each order ends in the id: an entry's place in the id order stands for its id.
    std::vector<std::uint32_t> rank(n);
    for (std::uint32_t i = 0; i < n; ++i)
        rank[id_order[i]] = i;
    by_id_ = std::move(id_order);
    keys.resize(n);
    for (Order order : kOrders) {
        if (order == Order::Id) continue;
        for (std::uint32_t slot = 0; slot < n; ++slot) {
            const StoredMessage& e = entries_[slot];
            const std::uint32_t r = rank[slot];
            switch (order) {
                case Order::Sequence:
                    keys[slot] = {e.sequence_number, r, slot};
                    break;
                case Order::Destination:
                    keys[slot] = {word_at(e.destination_hash.data()),
                                  word_at(e.destination_hash.data() + 8), r, slot};
                    break;
                case Order::Size:
                    keys[slot] = {e.size, n - 1 - r, slot};
                    break;
                case Order::Received:
                case Order::Id:
                    keys[slot] = {e.received_time, r, slot};
                    break;
            }
        }
        std::sort(keys.begin(), keys.end());
        Slots& s = slots(order);
        s.resize(n);
        for (std::uint32_t i = 0; i < n; ++i)
            s[i] = keys[i].at;
    }
}

std::optional<std::uint32_t> FilePropagationStore::slot_of(const Hash32& message_id) const {
    auto it = std::lower_bound(by_id_.begin(), by_id_.end(), message_id,
                               [&](std::uint32_t slot, const Hash32& id) {
                                   return vorlane_core::detail::order_bytes<32>(
                                              entries_[slot].message_id.data(), id.data()) < 0;
                               });
    if (it == by_id_.end() || entries_[*it].message_id != message_id) return std::nullopt;
    return *it;
}

std::size_t FilePropagationStore::first_after_sequence(std::uint64_t cursor) const {
    auto it = std::upper_bound(
        by_sequence_.begin(), by_sequence_.end(), cursor,
        [&](std::uint64_t c, std::uint32_t slot) { return c < entries_[slot].sequence_number; });
    return static_cast<std::size_t>(it - by_sequence_.begin());
}

std::pair<std::size_t, std::size_t> FilePropagationStore::destination_range(
    const vorlane_core::DestinationHash& destination) const {
    auto [first, last] = std::equal_range(
        by_destination_.begin(), by_destination_.end(), destination,
        [&](const auto& a, const auto& b) {
            auto key = [&](const auto& x) -> const vorlane_core::DestinationHash& {
                if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::uint32_t>)
                    return entries_[x].destination_hash;
                else
                    return x;
            };
            return key(a) < key(b);
        });
    return {static_cast<std::size_t>(first - by_destination_.begin()),
            static_cast<std::size_t>(last - by_destination_.begin())};
}

// The eviction order changes with the clock, so no array can hold it. But a score only grows
// with the size and with the age, so walking the size order from the largest and the arrival
// order from the oldest side by side bounds every entry not yet met: none can score above the
// score of the next size with the next age. An entry met in either walk is scored and held;
// the best held entry is next in the order once it scores above that bound. It is also next
// when it scores exactly the bound with an id below the next one in the size walk: only an
// entry of that very size can reach the bound (sizes are whole numbers, so a smaller one falls
// short by more than rounding can make up), and the size walk meets equal sizes by ascending
// id. Messages of one size are common, so ties must not hold the walk up.
void FilePropagationStore::eviction_walk(
    std::uint64_t now, const std::function<bool(const StoredMessage&)>& visit) const {
    struct Held {
        double score;
        std::uint32_t slot;
    };
    auto worse = [&](const Held& a, const Held& b) {
        if (a.score != b.score) return a.score < b.score;
        return entries_[a.slot].message_id > entries_[b.slot].message_id;
    };
    std::vector<Held> held;
    std::vector<bool> met(entries_.size());
    // The size order runs by ascending size and, within a size, descending id: walked from its
    // end, largest first and equal sizes by ascending id.
    std::size_t by_size = by_size_.size();
    std::size_t by_age = 0;
    auto meet = [&](std::uint32_t slot) {
        met[slot] = true;
        const StoredMessage& e = entries_[slot];
        held.push_back({message_eviction_score(e.size, e.received_time, now), slot});
        std::push_heap(held.begin(), held.end(), worse);
    };
    for (;;) {
        while (by_size > 0 && met[by_size_[by_size - 1]])
            --by_size;
        while (by_age < by_received_.size() && met[by_received_[by_age]])
            ++by_age;
        // Once either walk is through, every entry has been met.
        const bool all_met = by_size == 0 || by_age == by_received_.size();
        const StoredMessage* next_size = all_met ? nullptr : &entries_[by_size_[by_size - 1]];
        const double bound =
            all_met ? -1.0
                    : message_eviction_score(next_size->size,
                                             entries_[by_received_[by_age]].received_time, now);
        while (!held.empty() &&
               (held.front().score > bound ||
                (held.front().score == bound &&
                 entries_[held.front().slot].message_id < next_size->message_id))) {
            std::pop_heap(held.begin(), held.end(), worse);
            const std::uint32_t slot = held.back().slot;
            held.pop_back();
            if (!visit(entries_[slot])) return;
        }
        if (all_met) return;
        meet(by_size_[--by_size]);
        if (!met[by_received_[by_age]]) meet(by_received_[by_age]);
        ++by_age;
    }
}

}  // namespace vorlane_std
