/*
 * Keeps a list of propagation peers in memory and mirrors it to one MessagePack file, which each
 * change rewrites whole. open creates the directory, removes a leftover temporary file, then reads
 * and decodes the file through Reader and read_record. encode_peers writes the same layout back,
 * always as 13-element records. upsert and remove edit peers_ and then call store. store either
 * saves on the spot through replace_file or, after save_through, queues the encoded bytes on the
 * BatchFileWriter along with a throttled failure logger that shares failure_lines_.
 */
#include "std/src/file_peer_store.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/src/line_throttle.hpp"
#include "core/src/log.hpp"
#include "core/src/msgpack.hpp"
#include "std/src/storage/batch_writer.hpp"
#include "std/src/storage/file_routines.hpp"

namespace vorlane_std {

using vorlane_core::Bytes;
using vorlane_core::ByteView;

namespace fs = std::filesystem;
namespace mp = vorlane_core::msgpack;

namespace {

// nil() consumes one byte only when it equals this marker; any other byte leaves the cursor where
// it was.
constexpr std::uint8_t kNil = 0xC0;

// A strict reader over the peer file: every element must have the shape the record expects.
class Reader {
public:
    // Reads run strictly in sequence from pos_ 0, so read_record must ask for fields in exactly
    // the order encode_peers writes them.
    explicit Reader(ByteView in) : in_(in) {}

    // Returns the whole input length, not what remains; decode_peers uses it only as an upper
    // bound on the record count.
    std::size_t size() const { return in_.size(); }
    // Takes a nil when one is next.
    bool nil() {
        // At end of input this reports no nil rather than failing, so the caller goes on to try
        // the non-nil shape.
        if (pos_ >= in_.size() || in_[pos_] != kNil) return false;
        ++pos_;
        return true;
    }
    std::optional<std::uint32_t> array_len() { return ok(mp::read_array_len(in_, pos_)); }
    std::optional<std::uint64_t> uint() { return ok(mp::read_uint(in_, pos_)); }
    // Truncates instead of rejecting: a stored 300 comes back as 44 (300 mod 256).
    std::optional<std::uint8_t> low_byte() {
        auto v = uint();
        return v ? std::optional(static_cast<std::uint8_t>(*v)) : std::nullopt;
    }
    std::optional<bool> boolean() {
        // Only the two single-byte MessagePack booleans are accepted, 0xC3 for true and 0xC2 for
        // false; any other byte gives none and leaves pos_ unmoved.
        if (pos_ >= in_.size() || (in_[pos_] != 0xC2 && in_[pos_] != 0xC3)) return std::nullopt;
        return in_[pos_++] == 0xC3;
    }
    template <std::size_t N>
    std::optional<std::array<std::uint8_t, N>> bin() {
        auto data = ok(mp::read_bin(in_, pos_));
        // A bin of any other length fails, so a 15-byte destination hash rejects the record and
        // with it the whole file.
        if (!data || data->size() != N) return std::nullopt;
        std::array<std::uint8_t, N> out;
        std::copy(data->begin(), data->end(), out.begin());
        return out;
    }
    // Nil gives an engaged outer optional holding none; a bad shape gives none.
    template <std::size_t N>
    std::optional<std::optional<std::array<std::uint8_t, N>>> nil_or_bin() {
        // Three outcomes: nil gives {{}}, a bin of N bytes gives {{bytes}}, and anything else
        // gives {}, which the caller treats as a failed record.
        if (nil()) return std::optional<std::array<std::uint8_t, N>>();
        auto v = bin<N>();
        if (!v) return std::nullopt;
        return std::optional(*v);
    }

private:
    template <class T>
    static std::optional<T> ok(mp::Result<T> r) {
        return r ? std::optional<T>(std::move(*r)) : std::nullopt;
    }

    ByteView in_;
    std::size_t pos_ = 0;
};

std::optional<StoredPeer> read_record(Reader& r) {
    auto n = r.array_len();
    // A 12-element record carries no public key, and public_key stays empty for it.
    if (!n || (*n != 12 && *n != 13)) return std::nullopt;
    StoredPeer p;
    auto destination = r.bin<16>();
    if (!destination) return std::nullopt;
    p.destination_hash = vorlane_core::DestinationHash(*destination);
    auto identity = r.nil_or_bin<16>();
    if (!identity) return std::nullopt;
    if (*identity) p.identity_hash = vorlane_core::IdentityHash(**identity);
    if (!r.nil()) {
        auto len = r.array_len();
        if (!len || *len != 2) return std::nullopt;
        auto stamp = r.bin<32>();
        // The value is read only after the stamp decoded, so a bad stamp never moves the cursor
        // further.
        auto value = stamp ? r.uint() : std::nullopt;
        if (!value) return std::nullopt;
        p.peering_key =
            PeeringKey{*stamp, static_cast<std::uint16_t>(std::min<std::uint64_t>(*value, 0xFFFF))};
    }
    auto transfer_limit = r.uint();
    // Each read runs only if the one before it succeeded, so the first failure short-circuits the
    // rest and a single check covers them all.
    auto sync_limit = transfer_limit ? r.uint() : std::nullopt;
    auto target_stamp_cost = sync_limit ? r.low_byte() : std::nullopt;
    auto flexibility = target_stamp_cost ? r.low_byte() : std::nullopt;
    auto peering_cost = flexibility ? r.low_byte() : std::nullopt;
    auto timebase = peering_cost ? r.uint() : std::nullopt;
    auto last_heard = timebase ? r.uint() : std::nullopt;
    auto sync_cursor = last_heard ? r.uint() : std::nullopt;
    auto is_static = sync_cursor ? r.boolean() : std::nullopt;
    if (!is_static) return std::nullopt;
    p.transfer_limit = *transfer_limit;
    p.sync_limit = *sync_limit;
    p.target_stamp_cost = *target_stamp_cost;
    p.stamp_cost_flexibility = *flexibility;
    p.remote_peering_cost = *peering_cost;
    p.peering_timebase = *timebase;
    p.last_heard = *last_heard;
    p.sync_cursor = *sync_cursor;
    p.is_static = *is_static;
    // Only a 13-element record has this last element; reading it for 12 would consume the next
    // record's header.
    if (*n == 13) {
        auto key = r.nil_or_bin<64>();
        if (!key) return std::nullopt;
        p.public_key = *key;
    }
    return p;
}

// Writes nil for an empty optional and a bin of the held bytes otherwise; it mirrors nil_or_bin on
// the read side.
void write_nil_or_bin(Bytes& out, const auto& value) {
    if (value)
        mp::write_bin(out, ByteView(value->data(), value->size()));
    else
        mp::write_nil(out);
}

}  // namespace

std::expected<FilePeerStore, StorageError> FilePeerStore::open(fs::path path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(StorageError::Io);
    }
    // A save that was cut short leaves its temporary file; the next save would replace it, but
    // until then it is only a stale copy. A failure to remove it changes nothing: a save that
    // meets it fails and says so.
    std::error_code ignored;
    // symlink_status means a symbolic link or directory at the temporary name is left alone; only
    // a regular file is removed.
    if (fs::is_regular_file(fs::symlink_status(temp_path_for(path), ignored)))
        fs::remove(temp_path_for(path), ignored);
    auto bytes = read_file(path);
    if (!bytes) {
        // Only a missing file is an empty store: starting empty over a file that could not be
        // read would let the next save destroy every peer in it.
        if (bytes.error().not_found()) return FilePeerStore(std::move(path), {});
        return std::unexpected(StorageError::Io);
    }
    auto peers = decode_peers(*bytes);
    // An undecodable file stays on disk untouched until the first save replaces it with the
    // in-memory list.
    if (!peers) {
        VORLANE_LOG(kPeerStoreTarget, Warn,
                    "peer store at {} did not parse; starting with an empty table", path.string());
        return FilePeerStore(std::move(path), {});
    }
    return FilePeerStore(std::move(path), std::move(*peers));
}

std::optional<std::vector<StoredPeer>> FilePeerStore::decode_peers(ByteView bytes) {
    Reader r(bytes);
    auto n = r.array_len();
    // Each record takes at least one byte, so a count above the input length cannot decode and is
    // rejected before the loop.
    if (!n || *n > r.size()) return std::nullopt;
    std::vector<StoredPeer> peers;
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto peer = read_record(r);
        // A single bad record discards every record, as the header promises.
        if (!peer) return std::nullopt;
        peers.push_back(std::move(*peer));
    }
    return peers;
}

Bytes FilePeerStore::encode_peers(std::span<const StoredPeer> peers) {
    Bytes out;
    mp::write_array_len(out, static_cast<std::uint32_t>(peers.size()));
    for (const StoredPeer& p : peers) {
        // Records are always written with 13 elements, so a file of 12-element records gains its
        // public-key slot on the next save.
        mp::write_array_len(out, 13);
        mp::write_bin(out, p.destination_hash.view());
        if (p.identity_hash)
            mp::write_bin(out, p.identity_hash->view());
        else
            mp::write_nil(out);
        if (p.peering_key) {
            mp::write_array_len(out, 2);
            mp::write_bin(out, p.peering_key->stamp);
            mp::write_uint(out, p.peering_key->value);
        } else {
            mp::write_nil(out);
        }
        // The order here must match the chain in read_record; the three byte fields are widened
        // only to share the loop.
        for (std::uint64_t v :
             {p.transfer_limit, p.sync_limit, std::uint64_t{p.target_stamp_cost},
              std::uint64_t{p.stamp_cost_flexibility}, std::uint64_t{p.remote_peering_cost},
              p.peering_timebase, p.last_heard, p.sync_cursor})
            mp::write_uint(out, v);
        // The boolean is written as its single MessagePack byte, the same two bytes
        // Reader::boolean accepts.
        out.push_back(p.is_static ? 0xC3 : 0xC2);
        write_nil_or_bin(out, p.public_key);
    }
    return out;
}

std::expected<void, StorageError> FilePeerStore::save() const {
    // Not secret: readable as the process mask allows. The engine is told of a directory that
    // could not be synced too, since the rename may not survive a crash.
    if (!replace_file(path_, encode_peers(peers_), 0666)) return std::unexpected(StorageError::Io);
    return {};
}

// A disk that refuses one save refuses the next ones too: a line a minute or so is plenty.
struct FilePeerStore::FailureLines {
    std::mutex mutex;
    vorlane_core::LineThrottle throttle{2, std::chrono::seconds(60)};
};

void FilePeerStore::save_through(std::shared_ptr<BatchFileWriter> writer) {
    // A second call keeps the existing FailureLines, so the throttle's count carries across
    // writers.
    writer_ = std::move(writer);
    if (!failure_lines_) failure_lines_ = std::make_shared<FailureLines>();
}

std::expected<void, StorageError> FilePeerStore::store() const {
    // With no writer the save is synchronous and its error reaches the caller.
    if (!writer_) return save();
    // The list is encoded now, so the queued bytes are a snapshot of peers_ at this call.
    writer_->replace(BatchFileWriter::Replacement{
        path_, encode_peers(peers_), 0666,
        [lines = failure_lines_](const fs::path& path, const ReplaceError& e) {
            vorlane_core::LineThrottle::Verdict v;
            {
                // The lock serialises admit for every callback that shares this throttle.
                std::lock_guard lock(lines->mutex);
                v = lines->throttle.admit(vorlane_core::LineThrottle::Clock::now());
            }
            // Lines the throttle suppresses are not lost: held_back_note adds their count to the
            // next line it lets through.
            if (v.write)
                VORLANE_LOG(kPeerStoreTarget, Warn, "cannot save the peer store {}: {}{}",
                            path.string(), to_string(e.error),
                            vorlane_core::held_back_note(v.held_back));
        }});
    return {};
}

std::expected<void, StorageError> FilePeerStore::upsert(const StoredPeer& peer) {
    // This is a linear search that replaces only the first match; any later duplicates of the hash
    // stay in the list.
    auto held = std::find_if(peers_.begin(), peers_.end(), [&](const StoredPeer& p) {
        return p.destination_hash == peer.destination_hash;
    });
    if (held != peers_.end())
        *held = peer;
    else
        peers_.push_back(peer);
    return store();
}

std::expected<void, StorageError> FilePeerStore::remove(
    const vorlane_core::DestinationHash& destination) {
    const auto removed = std::erase_if(
        peers_, [&](const StoredPeer& p) { return p.destination_hash == destination; });
    // When no record matched, the list is unchanged, so nothing is saved or queued.
    if (removed == 0) return {};
    return store();
}

}  // namespace vorlane_std
