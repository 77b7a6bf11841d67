/*
 * Answers "/get" requests on the propagation destination, for messages held for the requester's
 * own mailbox. serve_get checks the remote identity and access list. plan_get then decodes the
 * request and either lists held ids, or purges the ids the client already has and selects wanted
 * messages within a byte budget. A fetch that fits one packet is read whole through
 * FetchSource::read_whole. A larger one hands FetchSource to a streamed resource, which pulls
 * bytes through read and may rewind. Planning and sending share EngineState's message store, and
 * purges also update its seen_messages.
 */
#include "daemon/src/engine/downloads.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/src/destination.hpp"
#include "core/src/log.hpp"
#include "core/src/msgpack.hpp"
#include "core/src/node/request_body.hpp"
#include "core/src/node/resources.hpp"
#include "core/src/random.hpp"
#include "core/src/resource/outgoing.hpp"
#include "std/src/storage/file_routines.hpp"

namespace pelmard {

namespace {

// Trailing bytes of each stored message: counted in its stored size, but left out of what is sent.
constexpr std::uint32_t kStampSize = 32;
// What the planning counts for the reply around its messages, and for each message beside its
// stored size: more than the reply's encoding takes, so a plan within the budget fits it.
constexpr std::uint64_t kPlanFixed = 24;
constexpr std::uint64_t kPlanPerMessage = 16;
// A list answer is one resource segment too, and a client names the listed ids back in one
// request: at most this many ids (34 bytes each, as bin 8), with room left in a segment for
// either envelope. The ids past it, the largest messages, are listed once the client has
// collected and deleted those before them.
constexpr std::size_t kMaxListedIds = (vorlane_core::kMaxSegmentSize - 64) / 34;

// MessagePack array header widths: fixarray below 16 elements, array 16 up to 65535, array 32
// beyond.
std::uint64_t array_header_size(std::size_t count) {
    return count < 16 ? 1 : count <= 65535 ? 3 : 5;
}
// bin 8 below 256 bytes (marker plus one length byte), bin 16 up to 65535, bin 32 beyond. For
// example, 300 data bytes take a 3-byte header.
std::uint64_t bin_header_size(std::uint64_t len) {
    return len < 256 ? 2 : len <= 65535 ? 3 : 5;
}

}  // namespace

std::uint64_t answer_budget(std::uint64_t sync_limit_kb) {
    // The room a response body leaves inside one segment.
    constexpr std::uint64_t segment =
        vorlane_core::kMaxSegmentSize - vorlane_core::kResponseBodyFixed;
    // Compares in kB instead of multiplying first, so a huge sync limit cannot overflow. A limit
    // of 10 kB under a larger segment gives 10000; a limit of 0 gives 0, which lets no message
    // through.
    return sync_limit_kb > segment / 1000 ? segment : sync_limit_kb * 1000;
}

std::uint64_t max_collectable_size(std::uint64_t sync_limit_kb) {
    const std::uint64_t budget = answer_budget(sync_limit_kb);
    constexpr std::uint64_t around = kPlanFixed + kPlanPerMessage;
    // A lone message costs its size plus kPlanFixed and kPlanPerMessage (40 bytes), the same test
    // plan_get applies. A budget of 10000 leaves 9960, and a budget of 40 or less leaves 0.
    return budget > around ? budget - around : 0;
}

DestinationHash mailbox_hash_of(const vorlane_core::IdentityHash& identity) {
    // The name hash is computed once, on the first call.
    static const vorlane_core::NameHash kName = vorlane_core::name_hash("umbel", {"delivery"});
    return vorlane_core::destination_hash_from_name_and_identity(kName, identity);
}

Bytes fetch_reply_prefix(std::size_t count) {
    Bytes out;
    // Only the header, so a streamed reply can send it before any message bytes.
    vorlane_core::msgpack::write_array_len(out, static_cast<std::uint32_t>(count));
    return out;
}

GetPlan plan_get(EngineState& st, ByteView data, const DestinationHash& mailbox,
                 std::uint64_t unix_now) {
    // A request that fails to decode becomes an Error plan, which serve_get answers with nil.
    auto request = vorlane_umbel::decode_get_request(data);
    if (!request) return {GetPlan::Error{vorlane_umbel::GetError::request(request.error())}};
    auto& store = st.node.message_store;

    if (!request->wants && !request->haves) {
        std::vector<std::pair<std::uint32_t, Hash32>> held;
        store.for_each_for_destination(mailbox, [&](const vorlane_std::StoredMessage& m) {
            held.emplace_back(m.size, m.message_id);
        });
        // Pairs sort by size, then by id, so the smallest messages come first and a truncated list
        // drops the largest. Only the ids are listed.
        std::sort(held.begin(), held.end());
        if (held.size() > kMaxListedIds) held.resize(kMaxListedIds);
        GetPlan::List list;
        list.ids.reserve(held.size());
        for (const auto& h : held)
            list.ids.push_back(h.second);
        return {std::move(list)};
    }

    // Only ids held for this mailbox enter `held`, so wants and haves that name another mailbox's
    // messages are ignored.
    std::unordered_map<Hash32, std::uint32_t, vorlane_core::ByteArrayHash> held;
    store.for_each_for_destination(
        mailbox, [&](const vorlane_std::StoredMessage& m) { held.emplace(m.message_id, m.size); });

    GetPlan::Fetch fetch;
    if (request->haves) {
        for (const auto& id : *request->haves) {
            auto it = held.find(id.bytes);
            if (it == held.end()) continue;
            // An id counts as purged only when the store reports Removed. It is then erased from
            // held, so a message both had and wanted is not sent back.
            auto removed = store.remove(id.bytes);
            if (!removed || *removed != vorlane_std::RemoveOutcome::Removed) continue;
            fetch.purged.push_back(id.bytes);
            held.erase(it);
        }
    }

    // Kept as double, so a client limit of any size times 1000 cannot overflow. The client's limit
    // can only lower the node's budget.
    double budget = static_cast<double>(answer_budget(st.node.sync_limit_kb));
    if (request->limit) {
        const double asked =
            std::visit([](auto v) { return static_cast<double>(v) * 1000.0; }, *request->limit);
        budget = std::min(budget, asked);
    }
    if (request->wants) {
        double total = kPlanFixed;
        // Wants are taken in request order. One that would cross the budget is skipped rather than
        // ending the loop, so later smaller ones can still fit. With a budget of 1000 and sizes
        // 600, 500 and 200, the total goes 24 to 640, skips 500 (1156), then reaches 856.
        for (const auto& id : *request->wants) {
            auto it = held.find(id.bytes);
            // Unknown ids, ids already taken and entries shorter than the stamp are skipped.
            // Erasing taken ids keeps a repeated want from being sent twice.
            if (it == held.end() || it->second < kStampSize) continue;
            const double next =
                total + static_cast<double>(it->second) + static_cast<double>(kPlanPerMessage);
            if (next > budget) continue;
            total = next;
            const std::uint32_t data_size = it->second - kStampSize;
            fetch.selected.push_back({id.bytes, data_size});
            fetch.data_bytes += data_size;
            held.erase(it);
        }
    }
    // The exact reply length: the array header plus each bin header and its data. Messages of 100
    // and 300 bytes give 1 + 2 + 100 + 3 + 300 = 406.
    fetch.encoded_size = array_header_size(fetch.selected.size());
    for (const auto& s : fetch.selected)
        fetch.encoded_size += bin_header_size(s.data_size) + s.data_size;
    // Each purged id is recorded in seen_messages with the request's wall-clock time.
    for (const auto& id : fetch.purged)
        st.node.seen_messages[id] = unix_now;
    return {std::move(fetch)};
}

std::expected<Bytes, vorlane_umbel::GetError> build_fetch_response(const EngineState& st,
                                                                   const GetPlan::Fetch& plan) {
    // The same layout FetchSource produces: the array header, then each message as bin data
    // without its stamp.
    Bytes out = fetch_reply_prefix(plan.selected.size());
    out.reserve(plan.encoded_size);
    for (const auto& s : plan.selected) {
        auto bytes = st.node.message_store.read(s.message_id);
        if (!bytes) return std::unexpected(vorlane_umbel::GetError::store(bytes.error()));
        // A file whose size differs from the planned stored size is reported as NotFound instead
        // of being sent at another length.
        if (bytes->size() != std::uint64_t{s.data_size} + kStampSize)
            return std::unexpected(
                vorlane_umbel::GetError::store(vorlane_std::StorageError::NotFound));
        vorlane_core::msgpack::write_bin(out, ByteView(bytes->data(), s.data_size));
    }
    return out;
}

void PropagationEngine::serve_get(EngineState& st, NodeCore& core,
                                  const vorlane_core::node_event::RequestReceived& r,
                                  NodeOutput& out) {
    using vorlane_umbel::ReplyCode;
    const vorlane_core::Identity* remote = core.remote_identity(r.link_id);
    // Only a link whose remote side has identified yields an identity; without one the answer is
    // the NoIdentity code.
    if (!remote)
        return respond(st, core, r.link_id, r.request_id,
                       vorlane_umbel::error_code_reply(ReplyCode::NoIdentity), out);
    // When an access list is set, identities missing from it get NoAccess; with no list, every
    // identified link may proceed.
    if (st.allowed &&
        std::find(st.allowed->begin(), st.allowed->end(), remote->hash()) == st.allowed->end())
        return respond(st, core, r.link_id, r.request_id,
                       vorlane_umbel::error_code_reply(ReplyCode::NoAccess), out);
    // Refused before any of it is planned, the purge it names too: the client asks again.
    if (answer_pending(r.link_id)) return;
    const DestinationHash mailbox = mailbox_hash_of(remote->hash());
    // A clock without wall time gives 0 as the purge time.
    GetPlan plan = plan_get(st, r.data, mailbox, core.transport.clock.wall_secs().value_or(0));

    // A failed plan answers nil and is logged only at debug level.
    if (auto* e = std::get_if<GetPlan::Error>(&plan.value)) {
        VORLANE_LOG(kEngineTarget, Debug, "pelmard: /get failed: {}", e->error);
        Bytes nil;
        vorlane_core::msgpack::write_nil(nil);
        return respond(st, core, r.link_id, r.request_id, nil, out);
    }
    if (auto* list = std::get_if<GetPlan::List>(&plan.value)) {
        std::vector<vorlane_umbel::TransientId> ids;
        ids.reserve(list->ids.size());
        for (const auto& id : list->ids)
            ids.emplace_back(id);
        return respond(st, core, r.link_id, r.request_id,
                       vorlane_umbel::encode_get_list_reply(std::move(ids)), out,
                       GetReport{mailbox, "list", list->ids.size(), 0, 0});
    }
    auto& fetch = std::get<GetPlan::Fetch>(plan.value);
    // Counted and reported as served only once the answer is on its way; a purge stands either
    // way.
    GetReport report{mailbox, "fetch", fetch.selected.size(), fetch.data_bytes,
                     fetch.purged.size()};
    // With nothing selected, the reply is an empty array header, still reported, and any purge
    // stands.
    if (fetch.selected.empty())
        return respond(st, core, r.link_id, r.request_id, fetch_reply_prefix(0), out, report);
    // The message files are read by the preparer, from the paths the index gives now.
    FetchSource source(st.node.message_store, fetch);
    // Decides between building the reply whole inside the preparer and streaming it as a resource.
    if (core.response_fits_packet(r.link_id, fetch.encoded_size)) {
        prepare_answer({PendingAnswer::Kind::FetchReply, r.link_id, r.request_id, report},
                       [source = std::move(source)]() mutable {
                           Prepared p;
                           if (auto reply = source.read_whole())
                               p.built = std::move(*reply);
                           else
                               p.built = std::unexpected(
                                   vorlane_core::ResourceError::source_failed(reply.error()));
                           return p;
                       });
        return;
    }
    // Too large for a packet: read from the message files while the resource is built, never
    // assembled.
    auto link_now = core.link_status(r.link_id);
    // Streaming needs the link's state as it is now. If that cannot be had, a warning is issued
    // and no answer or report follows, while the purge stands.
    if (!link_now) {
        warn_answer(
            fmt::format("pelmard: streamed response resource failed: {}", link_now.error()));
        return;
    }
    prepare_answer({PendingAnswer::Kind::Streamed, r.link_id, r.request_id, report},
                   [snapshot = std::move(*link_now), request_id = r.request_id,
                    source = std::move(source)]() mutable {
                       Prepared p;
                       if (auto built = vorlane_core::prepare_streamed_response(
                               snapshot, request_id, source, vorlane_core::secure_random()))
                           p.built = std::move(*built);
                       else
                           p.built = std::unexpected(built.error());
                       return p;
                   });
}

// ---------------------------------------------------------------------------------------------

FetchSource::FetchSource(const vorlane_std::FilePropagationStore& store, const GetPlan::Fetch& plan)
    : prefix_(fetch_reply_prefix(plan.selected.size())), total_(plan.encoded_size) {
    // One item per selected message, in selection order, matching the count in prefix_.
    items_.reserve(plan.selected.size());
    for (const auto& s : plan.selected) {
        const vorlane_std::StoredMessage* entry = store.find(s.message_id);
        // A message gone before the transfer began fails it at its turn.
        items_.push_back({entry ? store.path_of(*entry) : std::filesystem::path{}, s.data_size});
    }
    // Reading starts with the array header as the first chunk.
    current_ = prefix_;
}

std::expected<void, vorlane_core::ResourceSourceError> FetchSource::rewind() {
    // Only the position resets. The paths stay, so reading again rereads the files.
    next_item_ = 0;
    current_ = prefix_;
    offset_ = 0;
    return {};
}

std::expected<bool, vorlane_core::ResourceSourceError> FetchSource::load_next() {
    using vorlane_core::ResourceSourceError;
    if (next_item_ >= items_.size()) return false;
    const Item& item = items_[next_item_++];
    // An empty path marks a message that was gone when the source was built.
    if (item.path.empty()) return std::unexpected(ResourceSourceError::Unavailable);
    const std::uint64_t expected = std::uint64_t{item.data_size} + kStampSize;
    // The file must hold exactly the data plus its stamp; any other length fails as Unavailable.
    auto bytes = vorlane_std::read_file(item.path, expected);
    if (!bytes || bytes->size() != expected)
        return std::unexpected(ResourceSourceError::Unavailable);
    // current_ becomes this message's bin header followed by its data without the trailing stamp.
    current_.clear();
    vorlane_core::msgpack::write_bin_header(current_, item.data_size);
    current_.insert(current_.end(), bytes->begin(), bytes->begin() + item.data_size);
    offset_ = 0;
    return true;
}

std::expected<Bytes, vorlane_core::ResourceSourceError> FetchSource::read_whole() {
    if (auto rewound = rewind(); !rewound) return std::unexpected(rewound.error());
    // Sized to the planned total, and filled from `at` onward by successive reads.
    Bytes whole(total_);
    std::uint64_t at = 0;
    for (;;) {
        auto n = read(vorlane_core::MutByteView(whole.data() + at, whole.size() - at));
        if (!n) return std::unexpected(n.error());
        // read returns 0 once every item is used up, or when the buffer is already full.
        if (*n == 0) break;
        at += *n;
    }
    // A message file of another length than its index entry said.
    if (at != total_) return std::unexpected(vorlane_core::ResourceSourceError::LengthChanged);
    // A one-byte read after the buffer is full catches a source holding more bytes than planned.
    Bytes rest(1);
    if (auto more = read(rest); !more || *more != 0)
        return std::unexpected(vorlane_core::ResourceSourceError::LengthChanged);
    return whole;
}

std::expected<std::size_t, vorlane_core::ResourceSourceError> FetchSource::read(
    vorlane_core::MutByteView buf) {
    std::size_t written = 0;
    // Copies across chunk boundaries, loading the next message whenever the current one is used
    // up. It returns fewer bytes than asked only at the end, and 0 for an empty buffer.
    while (written < buf.size()) {
        if (offset_ == current_.size()) {
            auto loaded = load_next();
            if (!loaded) return std::unexpected(loaded.error());
            if (!*loaded) break;
        }
        const std::size_t n = std::min(buf.size() - written, current_.size() - offset_);
        std::memcpy(buf.data() + written, current_.data() + offset_, n);
        offset_ += n;
        written += n;
    }
    return written;
}

}  // namespace pelmard
