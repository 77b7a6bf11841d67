#include "core/src/resource/outgoing.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/src/crypto/sha256.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/crypto/token_hashing.hpp"
#include "core/src/log.hpp"
#include "core/src/resource/bz2.hpp"
#include "core/src/resource/hashmap_alongside.hpp"
#include "core/src/resource/payloads.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

constexpr std::string_view kOutgoingTarget = "vorlane_core::resource::outgoing";
// Requested map hashes are matched within this many parts from `search_start`.
constexpr std::uint64_t kRequestWindow = kCollisionGuardSpan - 1;
// After a hashmap update the match window restarts this many parts before its end.
constexpr std::uint64_t kSearchBacktrack = 76;

std::string rh_of(ByteView hash) {
    return to_hex(hash.first(4));
}

// Length of the token over the 4-byte random prefix and a payload of `payload_len` bytes.
std::uint64_t stream_length(std::uint64_t payload_len) {
    return (sat_add(payload_len, 4) & ~std::uint64_t{15}) + 64;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return a / b + (a % b != 0);
}

// The encrypted stream of a resource, whole, in one buffer; with the parts' map hashes under a
// random hash drawn beforehand and the hash state over the plain data when they were computed
// while it was encrypted.
struct Stream {
    Bytes bytes;
    std::uint32_t num_parts = 0;
    std::optional<RandomHash> random_hash;
    std::vector<MapHash> map_hashes;
    std::optional<crypto::Sha256> plain;
};

// What the encryption hashes on the way, where the processor runs that as one pass: the parts
// under `random_hash`, and `plain_data` unless its state is known already.
struct HashOnTheWay {
    RandomHash random_hash;
    std::optional<ByteView> plain_data;
};

// What every constructor does once the stream exists: salts the hashes (drawing a new random
// hash until the map hashes pass the collision guard; the parts are never encrypted again),
// fills the record and packs its advertisement. The SHA-256 state over the plain data is
// either given (`plain`) or computed here from `plain_data` alongside the first map hashes;
// it is only copied after that, so each retry costs new map hashes and nothing else.
struct RecordShape {
    std::uint64_t data_size = 0;
    std::uint64_t part_size = 0;
    ResourceFlags flags;
    std::optional<Bytes> request_id;
    SegmentInfo segment;
    std::uint64_t now_ms = 0;
    std::optional<std::uint64_t> adv_timeout_ms;
};

OutgoingResource finish_record(Stream stream, std::optional<crypto::Sha256> plain,
                               ByteView plain_data, RecordShape shape, RandomSource& rng) {
    OutgoingResource r;
    if (stream.plain) plain = stream.plain;
    for (bool first = true;; first = false) {
        if (first && stream.random_hash) {
            r.random_hash = *stream.random_hash;
            if (resource_hashmap_admissible(stream.map_hashes)) {
                r.map_hashes = std::move(stream.map_hashes);
                break;
            }
            continue;
        }
        r.random_hash = rng.bytes<4>();
        std::optional<std::vector<MapHash>> map_hashes;
        if (!plain) {
            auto both = build_resource_hashmap_alongside(stream.bytes, shape.part_size,
                                                         r.random_hash, plain_data);
            plain = both.data_state;
            map_hashes = std::move(both.map_hashes);
        } else {
            map_hashes = build_resource_hashmap(stream.bytes, shape.part_size, r.random_hash);
        }
        if (map_hashes) {
            r.map_hashes = std::move(*map_hashes);
            break;
        }
    }
    crypto::Sha256 h = *plain;
    h.update(r.random_hash);
    r.hash = h.finish();
    crypto::Sha256 p = *plain;
    p.update(r.hash);
    r.expected_proof = p.finish();

    r.part_index.reserve(r.map_hashes.size());
    for (std::size_t k = 0; k < r.map_hashes.size(); ++k)
        r.part_index.push_back(std::uint64_t{map_hash_word(r.map_hashes[k])} << 32 | k);
    std::sort(r.part_index.begin(), r.part_index.end());

    r.transfer_size = stream.bytes.size();
    r.stream = std::move(stream.bytes);
    r.num_parts = stream.num_parts;
    r.sent.assign(r.num_parts, 0);
    r.data_size = shape.data_size;
    r.part_size = shape.part_size;
    r.flags = shape.flags;
    r.request_id = std::move(shape.request_id);
    r.original_hash = shape.segment.original_hash.value_or(r.hash);
    r.state = ResourceState::Advertised;
    r.last_activity_ms = shape.now_ms;
    r.adv_timeout_ms = shape.adv_timeout_ms;

    ResourceAdvertisement adv;
    adv.transfer_size = r.transfer_size;
    adv.data_size = shape.segment.overall_size.value_or(r.data_size);
    adv.num_parts = r.num_parts;
    adv.hash = r.hash;
    adv.random_hash = r.random_hash;
    adv.original_hash = r.original_hash;
    adv.segment_index = shape.segment.segment_index;
    adv.total_segments = shape.segment.total_segments;
    adv.request_id = r.request_id;
    adv.flags = r.flags;
    const std::size_t first = std::min<std::size_t>(r.map_hashes.size(), kHashmapSegmentLen);
    adv.hashmap.reserve(first * 4);
    for (std::size_t i = 0; i < first; ++i)
        adv.hashmap.insert(adv.hashmap.end(), r.map_hashes[i].begin(), r.map_hashes[i].end());
    r.advertisement = adv.pack();
    return r;
}

// The token over the random prefix and `payload_len` bytes that `fill` writes into the view it
// is given: the plaintext is laid out where its ciphertext goes and encrypted in place, so the
// stream is written once and never cut up or copied again. The stream is built in `buffer`'s
// memory when it has room. ResourceTooLarge when the part count would not fit its 32-bit field;
// CryptoError when the token can't be made; a failure of `fill` as it is.
// With `on_the_way` and a processor that runs it, the parts and the plain data are hashed in
// the same pass as the encryption.
template <class Fill>
std::expected<Stream, ResourceError> encrypt_stream(const ResourceLinkParams& link,
                                                    const std::array<std::uint8_t, 16>& iv,
                                                    const std::array<std::uint8_t, 4>& prefix,
                                                    std::uint64_t payload_len, Fill&& fill,
                                                    const std::optional<HashOnTheWay>& on_the_way,
                                                    Bytes buffer = {}) {
    const std::uint64_t chunk = std::max<std::uint64_t>(link.part_size(), 1);
    const std::uint64_t transfer_size = stream_length(payload_len);
    const std::uint64_t n = ceil_div(transfer_size, chunk);
    if (n > std::numeric_limits<std::uint32_t>::max() ||
        transfer_size > std::numeric_limits<std::size_t>::max() / 2)
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);
    Stream s;
    s.num_parts = static_cast<std::uint32_t>(n);
    // Every byte of the stream is written below: a reused buffer is only cut or grown to size,
    // never cleared first, so its old bytes are not zeroed only to be overwritten.
    s.bytes = std::move(buffer);
    s.bytes.resize(transfer_size);
    std::uint8_t* plain = s.bytes.data() + crypto::kTokenIvLength;
    std::copy(prefix.begin(), prefix.end(), plain);
    if (auto r = fill(MutByteView(plain + prefix.size(), payload_len)); !r)
        return std::unexpected(r.error());
    if (on_the_way) {
        auto sealer = crypto::HashingTokenSealer::create(link.link_key->view());
        if (!sealer) return std::unexpected(ResourceErrorKind::CryptoError);
        auto sealed =
            sealer->seal(iv, prefix.size() + payload_len, s.bytes, chunk, on_the_way->random_hash,
                         on_the_way->plain_data.value_or(ByteView()));
        if (!sealed || sealed->length != transfer_size)
            return std::unexpected(ResourceErrorKind::CryptoError);
        s.random_hash = on_the_way->random_hash;
        s.map_hashes = std::move(sealed->pieces);
        if (on_the_way->plain_data) s.plain = sealed->alongside;
        return s;
    }
    auto sealed = crypto::Token::encrypt(link.link_key->view(), iv,
                                         ByteView(plain, prefix.size() + payload_len), s.bytes);
    if (!sealed || *sealed != transfer_size) return std::unexpected(ResourceErrorKind::CryptoError);
    return s;
}

void tx_state_event(const OutgoingResource& r) {
    VORLANE_EVENT(kOutgoingTarget, "RESOURCE_TX_STATE", log::kv("rh", rh_of(r.hash)),
                  log::kv("status", debug_string(r.state)), log::kv("retries", r.retries));
}

}  // namespace

std::expected<OutgoingResource, ResourceError> OutgoingResource::create(
    ByteView data, const std::optional<ByteView>& metadata,
    const std::optional<ByteView>& request_id, const ResourceLinkParams& link, bool compress,
    std::uint64_t now_ms, bool is_response, std::optional<std::uint64_t> adv_timeout_ms,
    const SegmentInfo& segment, RandomSource& rng, Bytes buffer) {
    if (!link.active) return std::unexpected(ResourceErrorKind::LinkNotActive);
    // The length travels in 3 bytes: a longer one would wrap and the receiver would split
    // metadata from data in the wrong place while the hash still matched.
    if (metadata && metadata->size() > kMaxMetadataSize)
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);

    Bytes with_metadata;
    ByteView plain = data;
    if (metadata) {
        const std::size_t m = metadata->size();
        with_metadata.reserve(3 + m + data.size());
        with_metadata.push_back(static_cast<std::uint8_t>(m >> 16));
        with_metadata.push_back(static_cast<std::uint8_t>(m >> 8));
        with_metadata.push_back(static_cast<std::uint8_t>(m));
        with_metadata.insert(with_metadata.end(), metadata->begin(), metadata->end());
        with_metadata.insert(with_metadata.end(), data.begin(), data.end());
        plain = with_metadata;
    }

    const auto prefix = rng.bytes<4>();
    if (!link.link_key) return std::unexpected(ResourceErrorKind::LinkNotActive);
    const auto iv = rng.bytes<16>();
    // The random hash is the next draw either way: taken now, the pass that encrypts can hash.
    std::optional<HashOnTheWay> on_the_way;
    if (crypto::HashingTokenSealer::fused()) on_the_way = HashOnTheWay{rng.bytes<4>(), plain};

    Bytes compressed;
    ByteView payload = plain;
    bool is_compressed = false;
    if (compress && plain.size() <= kMaxCompressibleSize) {
        // A failure or an output that is not smaller just means the data goes as it is.
        if (auto c = bz2_compress(plain); c && c->size() < plain.size()) {
            compressed = std::move(*c);
            payload = compressed;
            is_compressed = true;
        }
    }

    auto stream = encrypt_stream(
        link, iv, prefix, payload.size(),
        [&](MutByteView out) -> std::expected<void, ResourceError> {
            if (!payload.empty()) std::memcpy(out.data(), payload.data(), payload.size());
            return {};
        },
        on_the_way, std::move(buffer));
    if (!stream) return std::unexpected(stream.error());

    RecordShape shape;
    shape.data_size = plain.size();
    shape.part_size = link.part_size();
    shape.flags.encrypted = true;
    shape.flags.compressed = is_compressed;
    shape.flags.split = segment.total_segments > 1;
    shape.flags.is_request = request_id.has_value() && !is_response;
    shape.flags.is_response = is_response;
    shape.flags.has_metadata = metadata.has_value() || segment.has_metadata;
    if (request_id) shape.request_id = to_bytes(*request_id);
    shape.segment = segment;
    shape.now_ms = now_ms;
    shape.adv_timeout_ms = adv_timeout_ms;
    return finish_record(std::move(*stream), std::nullopt, plain, std::move(shape), rng);
}

std::expected<OutgoingResource, ResourceError> OutgoingResource::from_source(
    ResourceSource& source, ByteView request_id, const ResourceLinkParams& link,
    std::uint64_t now_ms, RandomSource& rng) {
    if (!link.active || !link.link_key) return std::unexpected(ResourceErrorKind::LinkNotActive);
    const std::uint64_t len = source.total_len();
    const std::uint64_t part_size = link.part_size();
    Bytes buf(std::min(std::max<std::uint64_t>(len, 16), std::max<std::uint64_t>(part_size, 1)));

    // The advertisement is sized by `len`, so both passes must deliver exactly that many
    // bytes, not merely agree with whatever the source reports at their end.
    auto pass = [&](auto&& consume) -> std::expected<void, ResourceError> {
        if (auto r = source.rewind(); !r)
            return std::unexpected(ResourceError::source_failed(r.error()));
        auto n = ResourceSource::check_length(source, buf, consume);
        if (!n) return std::unexpected(ResourceError::source_failed(n.error()));
        if (*n != len)
            return std::unexpected(
                ResourceError::source_failed(ResourceSourceError::LengthChanged));
        return {};
    };

    crypto::Sha256 plain_state;
    if (auto r = pass([&](ByteView chunk) { plain_state.update(chunk); }); !r)
        return std::unexpected(r.error());

    const auto prefix = rng.bytes<4>();
    const auto iv = rng.bytes<16>();
    std::optional<HashOnTheWay> on_the_way;
    if (crypto::HashingTokenSealer::fused())
        on_the_way = HashOnTheWay{rng.bytes<4>(), std::nullopt};
    auto stream = encrypt_stream(
        link, iv, prefix, len,
        [&](MutByteView out) {
            // A source that grows between the passes must not write past the room for `len`
            // bytes; the pass then fails on the length.
            std::size_t at = 0;
            return pass([&](ByteView chunk) {
                const std::size_t n = std::min(chunk.size(), out.size() - at);
                if (n != 0) std::memcpy(out.data() + at, chunk.data(), n);
                at += n;
            });
        },
        on_the_way);
    if (!stream) return std::unexpected(stream.error());

    RecordShape shape;
    shape.data_size = len;
    shape.part_size = part_size;
    shape.flags.encrypted = true;
    shape.flags.is_response = true;
    shape.request_id = to_bytes(request_id);
    shape.now_ms = now_ms;
    return finish_record(std::move(*stream), plain_state, {}, std::move(shape), rng);
}

namespace {

std::pair<std::uint64_t, std::uint64_t> segment_bounds_of(const SegmentPlan& plan,
                                                          std::uint64_t len, std::uint32_t k) {
    const std::uint64_t room =
        plan.prefix_len <= kMaxSegmentSize ? kMaxSegmentSize - plan.prefix_len : 0;
    if (k <= 1) return {0, std::min(len, room)};
    const std::uint64_t start =
        std::min(len, sat_add(room, sat_mul(std::uint64_t{k} - 2, kMaxSegmentSize)));
    return {start, std::min(len, sat_add(start, kMaxSegmentSize))};
}

// Segment `k` of the plan over `data`, the transfer's data from `plan.data_offset` on; `len`
// is the whole transfer's data length.
std::expected<OutgoingResource, ResourceError> segment_of(const SegmentPlan& plan, ByteView data,
                                                          std::uint64_t len, std::uint32_t k,
                                                          const ResourceLinkParams& link,
                                                          std::uint64_t now_ms, RandomSource& rng,
                                                          Bytes buffer) {
    auto [start, end] = segment_bounds_of(plan, len, k);
    // A plan that no longer holds the segment's bytes (segment 1 once kept) builds nothing.
    if (start < plan.data_offset || end - plan.data_offset > data.size())
        return std::unexpected(ResourceErrorKind::InvalidRequest);
    data = data.subspan(start - plan.data_offset, end - start);
    std::optional<ByteView> metadata;
    if (k <= 1 && plan.metadata) metadata = ByteView(*plan.metadata);
    SegmentInfo info;
    info.overall_size = plan.total_size;
    info.segment_index = k;
    info.total_segments = plan.total_segments;
    if (k >= 2) info.original_hash = plan.original_hash;
    info.has_metadata = plan.prefix_len != 0;
    return OutgoingResource::create(data, metadata, std::nullopt, link, plan.compress, now_ms,
                                    false, std::nullopt, info, rng, std::move(buffer));
}

}  // namespace

std::expected<PreparedResource, ResourceError> OutgoingResource::prepare(
    const LinkId& link_id, std::uint64_t now_ms, const ResourceLinkParams& link, ByteView data,
    const std::optional<ByteView>& metadata, bool compress, RandomSource& rng, Bytes buffer) {
    if (!link.link_key) return std::unexpected(ResourceErrorKind::LinkNotActive);
    if (metadata && metadata->size() > kMaxMetadataSize)
        return std::unexpected(ResourceErrorKind::ResourceTooLarge);
    const std::uint64_t prefix = metadata ? metadata->size() + 3 : 0;
    const std::uint64_t total = sat_add(data.size(), prefix);

    std::optional<SegmentPlan> plan;
    std::expected<OutgoingResource, ResourceError> first;
    if (total <= kMaxSegmentSize) {
        first = create(data, metadata, std::nullopt, link, compress, now_ms, false, std::nullopt,
                       SegmentInfo{}, rng, std::move(buffer));
    } else {
        const std::uint64_t segments = ceil_div(total, kMaxSegmentSize);
        if (segments > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(ResourceErrorKind::ResourceTooLarge);
        plan.emplace();
        if (metadata) plan->metadata = to_bytes(*metadata);
        plan->prefix_len = prefix;
        plan->total_size = total;
        plan->total_segments = static_cast<std::uint32_t>(segments);
        plan->next_segment = 2;
        plan->compress = compress;
        first = segment_of(*plan, data, data.size(), 1, link, now_ms, rng, std::move(buffer));
        if (!first) return std::unexpected(first.error());
        plan->original_hash = first->hash;
        // Only what the later segments need is kept.
        plan->data_offset = segment_bounds_of(*plan, data.size(), 1).second;
        plan->data = std::make_shared<const Bytes>(to_bytes(data.subspan(plan->data_offset)));
    }
    if (!first) return std::unexpected(first.error());

    PreparedResource out{std::move(*first), std::move(plan), {}, *link.link_key, link_id, {}};
    out.advertisement = out.resource.advertisement;
    out.hash = out.resource.hash;
    return out;
}

std::pair<std::uint64_t, std::uint64_t> OutgoingResource::segment_bounds(const SegmentPlan& plan,
                                                                         std::uint32_t k) {
    return segment_bounds_of(plan, sat_add(plan.data_offset, plan.data_view().size()), k);
}

bool operator==(const SegmentPlan& a, const SegmentPlan& b) {
    return std::ranges::equal(a.data_view(), b.data_view()) && a.data_offset == b.data_offset &&
           a.metadata == b.metadata && a.prefix_len == b.prefix_len &&
           a.original_hash == b.original_hash && a.total_size == b.total_size &&
           a.total_segments == b.total_segments && a.next_segment == b.next_segment &&
           a.compress == b.compress;
}

std::expected<OutgoingResource, ResourceError> OutgoingResource::build_segment(
    const SegmentPlan& plan, std::uint32_t k, const ResourceLinkParams& link, std::uint64_t now_ms,
    RandomSource& rng, Bytes buffer) {
    const ByteView data = plan.data_view();
    return segment_of(plan, data, sat_add(plan.data_offset, data.size()), k, link, now_ms, rng,
                      std::move(buffer));
}

std::expected<std::vector<Bytes>, ResourceError> OutgoingResource::handle_request(
    ByteView payload, ResourcePacketBuilder& link, std::uint64_t now_ms) {
    if (state == ResourceState::Failed) {
        VORLANE_EVENT_AT(kOutgoingTarget, Warn, "RESOURCE_REQ_ERR", log::kv("rh", rh_of(hash)),
                         log::kv("reason", "cancelled"));
        return std::unexpected(ResourceErrorKind::Cancelled);
    }
    const PartRequestParse parsed = parse_part_request(payload);
    if (!parsed.request) {
        if (parsed.fault == PartRequestFault::Empty)
            VORLANE_EVENT_AT(kOutgoingTarget, Warn, "RESOURCE_REQ_ERR", log::kv("rh", rh_of(hash)),
                             log::kv("reason", "empty_req"));
        else
            VORLANE_EVENT_AT(kOutgoingTarget, Warn, "RESOURCE_REQ_ERR", log::kv("rh", rh_of(hash)),
                             log::kv("reason", "truncated_req"), log::kv("len", payload.size()));
        return std::unexpected(ResourceErrorKind::InvalidRequest);
    }
    const PartRequestView& req = *parsed.request;
    if (!std::equal(req.hash.begin(), req.hash.end(), hash.begin())) {
        VORLANE_EVENT_AT(kOutgoingTarget, Warn, "RESOURCE_REQ_ERR", log::kv("rh", rh_of(hash)),
                         log::kv("reason", "hash_mismatch"), log::kv("req_rh", rh_of(req.hash)));
        return std::unexpected(ResourceErrorKind::InvalidRequest);
    }

    if (state == ResourceState::Advertised) {
        state = ResourceState::Transferring;
        tx_state_event(*this);
    }
    retries = 0;
    last_activity_ms = now_ms;

    const std::uint64_t s = search_start;
    const std::uint64_t e = std::min<std::uint64_t>(num_parts, sat_add(s, kRequestWindow));
    // No map hash repeats within the window, so each requested hash names at most one part of
    // it. The parts go out in part order and at most once whatever the request's order or
    // repeats. A request names the parts after the receiver's last complete one, mostly in
    // order: each hash is tried at the part after the previous hit before the index is
    // searched, and a match there is the one part of the window it names.
    const std::size_t n_req = req.count();
    std::vector<std::uint32_t> hits;
    hits.reserve(n_req);
    std::uint64_t guess = s;
    for (std::size_t i = 0; i < n_req; ++i) {
        const MapHash mh = req.map_hash(i);
        std::optional<std::uint32_t> k;
        if (guess < e && guess < map_hashes.size() && map_hashes[guess] == mh)
            k = static_cast<std::uint32_t>(guess);
        else
            k = find_part(mh, s, e);
        if (!k) continue;
        hits.push_back(*k);
        guess = std::uint64_t{*k} + 1;
    }
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());

    std::vector<Bytes> out;
    out.reserve(hits.size() + (req.exhausted ? 1 : 0));
    for (const std::uint32_t k : hits) {
        auto packet = link.data_packet(part(k), PacketContext::Resource);
        if (!packet) {
            VORLANE_EVENT_AT(kOutgoingTarget, Warn, "RESOURCE_REQ_ERR", log::kv("rh", rh_of(hash)),
                             log::kv("reason", "link_not_active_part"), log::kv("idx", k));
            return std::unexpected(ResourceErrorKind::LinkNotActive);
        }
        out.push_back(std::move(*packet));
        if (!sent[k]) {
            sent[k] = 1;
            ++parts_sent;
        }
    }
    const std::uint64_t matched = hits.size();
    const std::int64_t first_idx = hits.empty() ? -1 : std::int64_t{hits.front()};

    if (req.exhausted) {
        const auto last = find_part(req.last_map_hash, s, e);
        const std::uint64_t end = last ? std::uint64_t{*last} + 1 : e;
        search_start = end < kSearchBacktrack ? 0 : end - kSearchBacktrack;
        const std::uint64_t g = end / kHashmapSegmentLen;
        const std::uint64_t from = g * kHashmapSegmentLen;
        const std::uint64_t to = std::min<std::uint64_t>(num_parts, from + kHashmapSegmentLen);
        Bytes segment;
        segment.reserve(kHashmapSegmentLen * 4);
        for (std::uint64_t i = from; i < to; ++i)
            segment.insert(segment.end(), map_hashes[i].begin(), map_hashes[i].end());
        auto packet = link.encrypted_packet(build_hashmap_update(hash, g, segment),
                                            PacketContext::ResourceHmu);
        if (!packet) {
            VORLANE_EVENT_AT(kOutgoingTarget, Warn, "RESOURCE_REQ_ERR", log::kv("rh", rh_of(hash)),
                             log::kv("reason", "link_not_active_hmu"));
            return std::unexpected(ResourceErrorKind::LinkNotActive);
        }
        out.push_back(std::move(*packet));
    }

    const std::uint64_t distinct_sent = sent_count();
    if (distinct_sent == num_parts) {
        retries = 0;
        state = ResourceState::AwaitingProof;
        tx_state_event(*this);
    }
    VORLANE_EVENT(kOutgoingTarget, "RESOURCE_REQ_RX", log::kv("rh", rh_of(hash)),
                  log::kv("n_req", n_req), log::kv("matched", matched),
                  log::kv("first_req_idx", first_idx), log::kv("distinct_sent", distinct_sent),
                  log::kv("num_parts", num_parts), log::kv("status", debug_string(state)));
    if (matched == 0 && n_req > 0)
        VORLANE_EVENT_AT(kOutgoingTarget, Warn, "RESOURCE_REQ_NO_MATCH", log::kv("rh", rh_of(hash)),
                         log::kv("n_req", n_req), log::kv("search_start", s),
                         log::kv("search_end", e));
    return out;
}

std::expected<ResourceState, ResourceError> OutgoingResource::handle_proof(ByteView payload) {
    if (state == ResourceState::Failed) return std::unexpected(ResourceErrorKind::Cancelled);
    if (payload.size() != kResourceProofLen ||
        !std::equal(hash.begin(), hash.end(), payload.begin()) ||
        !std::equal(expected_proof.begin(), expected_proof.end(), payload.begin() + 32))
        return std::unexpected(ResourceErrorKind::InvalidProof);
    state = ResourceState::Complete;
    tx_state_event(*this);
    return state;
}

std::optional<std::uint64_t> OutgoingResource::next_deadline(std::uint64_t rtt_ms) const {
    const std::uint64_t r = std::max<std::uint64_t>(rtt_ms, 1);
    switch (state) {
        case ResourceState::Advertised: {
            const std::uint64_t t = adv_timeout_ms.value_or(sat_mul(6, r));
            return sat_add(sat_add(last_activity_ms, t), 1000);
        }
        case ResourceState::Transferring:
            return sat_add(last_activity_ms, sat_add(sat_mul(96, r), 78'000));
        case ResourceState::AwaitingProof:
            return sat_add(last_activity_ms, sat_add(sat_mul(3, r), 10'000));
        default:
            return std::nullopt;
    }
}

ResourceTimeoutAction OutgoingResource::poll_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms) {
    const auto due = next_deadline(rtt_ms);
    if (!due || now_ms < *due) return ResourceTimeoutAction::idle();
    const std::uint64_t r = std::max<std::uint64_t>(rtt_ms, 1);
    switch (state) {
        case ResourceState::Advertised: {
            adv_retries = sat_add(adv_retries, 1);
            auto adv_event = [this] {
                VORLANE_EVENT(kOutgoingTarget, "RESOURCE_TX_STATE", log::kv("rh", rh_of(hash)),
                              log::kv("status", debug_string(state)), log::kv("retries", retries),
                              log::kv("adv_retries", adv_retries));
            };
            adv_event();
            const std::uint64_t t = adv_timeout_ms.value_or(sat_mul(6, r));
            const std::uint64_t k =
                std::min<std::uint64_t>(std::max<std::uint32_t>(num_parts, 1), 4);
            const std::uint64_t limit = std::max<std::uint64_t>(
                ceil_div(sat_add(sat_add(r, sat_mul(sat_mul(8, r), k)), 1000), sat_add(t, 1000)),
                4);
            if (adv_retries >= limit) {
                state = ResourceState::Failed;
                adv_event();
                return ResourceTimeoutAction::fail(ResourceErrorKind::Timeout);
            }
            last_activity_ms = now_ms;
            return ResourceTimeoutAction::send(advertisement);
        }
        case ResourceState::Transferring:
            state = ResourceState::Failed;
            tx_state_event(*this);
            return ResourceTimeoutAction::fail(ResourceErrorKind::PartRequestTimeout);
        case ResourceState::AwaitingProof: {
            last_activity_ms = now_ms;
            retries = sat_add(retries, 1);
            tx_state_event(*this);
            if (retries > 3) {
                state = ResourceState::Failed;
                tx_state_event(*this);
                return ResourceTimeoutAction::fail(ResourceErrorKind::ProofTimeout);
            }
            return ResourceTimeoutAction::query_proof(concat({hash, expected_proof}));
        }
        default:
            return ResourceTimeoutAction::idle();
    }
}

std::uint64_t OutgoingResource::sent_count() const {
    return parts_sent;
}

ByteView OutgoingResource::part(std::uint32_t k) const {
    const std::size_t chunk = std::max<std::uint64_t>(part_size, 1);
    const std::size_t at = std::size_t{k} * chunk;
    return ByteView(stream).subspan(at, std::min(chunk, stream.size() - at));
}

std::optional<std::uint32_t> OutgoingResource::find_part(const MapHash& map_hash,
                                                         std::uint64_t from,
                                                         std::uint64_t to) const {
    const std::uint64_t word = map_hash_word(map_hash);
    auto it = std::lower_bound(part_index.begin(), part_index.end(), word << 32 | from);
    if (it == part_index.end() || *it >> 32 != word) return std::nullopt;
    const std::uint64_t k = *it & 0xFFFF'FFFF;
    if (k >= to) return std::nullopt;
    return static_cast<std::uint32_t>(k);
}

float OutgoingResource::progress() const {
    if (num_parts == 0) return 1.0f;
    return static_cast<float>(sent_count()) / static_cast<float>(num_parts);
}

}  // namespace vorlane_core
