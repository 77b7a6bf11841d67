// Mailbox downloads: "/get" on the propagation destination. A client that identified on the
// link lists the ids held for its delivery destination, or fetches the messages it wants within
// a byte budget and names the ones it already has, which are then deleted. Only messages held
// for the requester's own mailbox are ever listed, sent or deleted.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "core/src/resource/source.hpp"
#include "daemon/src/engine/engine.hpp"

namespace pelmard {

struct GetPlan {
    // Held ids, smallest stored size first, equal sizes by id.
    struct List {
        std::vector<Hash32> ids;
    };
    struct Selected {
        Hash32 message_id{};
        // The stored size without the 32-byte stamp.
        std::uint32_t data_size = 0;
    };
    struct Fetch {
        std::vector<Selected> selected;
        // Of the whole fetch reply.
        std::uint64_t encoded_size = 0;
        std::uint64_t data_bytes = 0;
        std::vector<Hash32> purged;
    };
    struct Error {
        vorlane_umbel::GetError error;
    };
    std::variant<List, Fetch, Error> value;
};

// The bytes one "/get" answer may take, as the planning counts them (24, and per message its
// stored size and 16): the node's own download budget, its sync limit, and never more than one
// resource segment holds, as a response is never split into segments.
std::uint64_t answer_budget(std::uint64_t sync_limit_kb);
// The largest message, stamp included, that one answer can carry alone: a larger one could be
// stored but never collected.
std::uint64_t max_collectable_size(std::uint64_t sync_limit_kb);
// The most bytes a client's upload puts around its one message: the outer array, the timestamp
// and the inner array at their widest encodings, and the message's bin header.
inline constexpr std::uint64_t kUploadEnvelopeMax = 5 + 9 + 5 + 5;

// The mailbox hash of a requester: its "umbel" "delivery" destination.
DestinationHash mailbox_hash_of(const vorlane_core::IdentityHash& identity);

// Plans the answer to `data` for `mailbox`; purges what the request names as had.
GetPlan plan_get(EngineState& st, ByteView data, const DestinationHash& mailbox,
                 std::uint64_t unix_now);
// The fetch reply in one buffer, for a plan that fits a packet.
std::expected<Bytes, vorlane_umbel::GetError> build_fetch_response(const EngineState& st,
                                                                   const GetPlan::Fetch& plan);
// The array header of a fetch reply of `count` messages.
Bytes fetch_reply_prefix(std::size_t count);

// A fetch reply read one message file at a time. It keeps the files' paths and sizes, not
// entries of the store's index, so a message that goes meanwhile fails the transfer instead
// of sending other bytes.
class FetchSource final : public vorlane_core::ResourceSource {
public:
    FetchSource(const vorlane_std::FilePropagationStore& store, const GetPlan::Fetch& plan);

    std::uint64_t total_len() override { return total_; }
    std::expected<void, vorlane_core::ResourceSourceError> rewind() override;
    std::expected<std::size_t, vorlane_core::ResourceSourceError> read(
        vorlane_core::MutByteView buf) override;
    // The whole reply from its start, for one that fits a packet.
    std::expected<Bytes, vorlane_core::ResourceSourceError> read_whole();

private:
    struct Item {
        std::filesystem::path path;
        std::uint32_t data_size = 0;
    };
    // Loads the next message (bin header and data) into `current_`; false at the end.
    std::expected<bool, vorlane_core::ResourceSourceError> load_next();

    std::vector<Item> items_;
    Bytes prefix_;
    std::uint64_t total_ = 0;
    std::size_t next_item_ = 0;
    Bytes current_;
    std::size_t offset_ = 0;
};

}  // namespace pelmard
