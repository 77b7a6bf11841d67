/*
 * Builds link records with fresh ephemeral keys and a random timeout margin, and derives the
 * link's timer figures from its fields. Those figures are the RTT, resend interval, establishment
 * timeout, keepalive and stale periods, all computed with saturating arithmetic. The file also
 * holds the lazily created channel, the resource parameter snapshot and the bounded resource proof
 * cache. LinkResourcePackets hands resource packet building to the link's own builders and turns
 * any failure into an absent packet.
 */
#include "core/src/link/link.hpp"

#include <algorithm>

#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {
// 360 / 1.75: an RTT of 1.75 s or more gives the longest keepalive interval.
constexpr double kKeepalivePerRttSecond = 205.71428571428572;
constexpr std::uint64_t kKeepaliveMinS = 5;
constexpr std::uint64_t kKeepaliveMaxS = 360;
}  // namespace

Link::Link(const DestinationHash& destination, bool is_initiator, RandomSource& rng)
    : destination_hash(destination), initiator(is_initiator) {
    renew_keys(rng);
    // The margin is drawn after the 64 key bytes. Taken modulo 251 it is 0-250 permille, adding up
    // to 25% to the establishment timeout.
    timeout_margin_permille = static_cast<std::uint16_t>(rng.next_u32() % 251);
}

Link Link::new_outgoing(const DestinationHash& destination_hash, RandomSource& rng) {
    return Link(destination_hash, true, rng);
}

void Link::renew_keys(RandomSource& rng) {
    SecretBytes<32> secret;
    rng.fill(MutByteView(secret.data(), secret.size()));
    own_x25519_public_ = x25519_public_from_private(secret.view());
    // The private key is stored before the same buffer is refilled for the Ed25519 seed.
    own_x25519_private_ = secret;
    rng.fill(MutByteView(secret.data(), secret.size()));
    own_signing_key_ = Ed25519SigningKey::from_seed(secret.view());
    own_verifying_key_ = own_signing_key_->verifying_key();
}

std::uint64_t Link::rtt_ms() const {
    if (!rtt_us) return 500;
    // Sub-millisecond RTTs round up to 1, so 400 µs gives 1 ms.
    return std::max<std::uint64_t>(*rtt_us / 1000, 1);
}

std::uint64_t Link::rtt_resend_interval_ms() const {
    if (!rtt_us) return 10'000;
    const std::uint64_t r = rtt_ms();
    // The cutoff of 3334 is the first RTT whose triple (10002) exceeds 10000, so the interval is
    // never below 10000. For example, 4000 ms gives 12000 and 3000 ms gives 10000.
    return r >= 3334 ? sat_mul(r, 3) : 10'000;
}

std::uint64_t Link::establishment_timeout_ms() const {
    const std::uint64_t h = std::max<std::uint64_t>(hops, 1);
    // For example, an initiator with 2 hops and first_hop_ms 300 gets 12000 + 6300 = 18300.
    const std::uint64_t base = sat_add(h * 6000, initiator ? sat_add(first_hop_ms, 6000) : 54'000);
    // base × margin / 1000 without an overflowing product.
    const std::uint64_t m = timeout_margin_permille;
    // With a margin of 100, 18300 gives 18300 + 18 × 100 + 300 × 100 / 1000 = 20130.
    return sat_add(base, sat_add(sat_mul(base / 1000, m), base % 1000 * m / 1000));
}

void Link::update_keepalive(double rtt_s) {
    if (keepalive_override_s) {
        // An override takes the place of the RTT entirely.
        keepalive_s = std::max(*keepalive_override_s, kKeepaliveMinS);
    } else {
        // An RTT of 0.02 s gives about 4, which is clamped up to 5.
        keepalive_s = std::clamp(sat_from_double(rtt_s * kKeepalivePerRttSecond), kKeepaliveMinS,
                                 kKeepaliveMaxS);
    }
    stale_s = sat_mul(keepalive_s, 2);
}

void Link::set_keepalive_override(std::optional<std::uint64_t> seconds) {
    keepalive_override_s = seconds;
    // Clearing the override keeps the current figures until the next update_keepalive.
    if (!seconds) return;
    keepalive_s = std::max(*seconds, kKeepaliveMinS);
    stale_s = sat_mul(keepalive_s, 2);
}

void Link::raise_part_delay(std::uint64_t ms) {
    // Delays only ever rise here; a smaller value leaves them unchanged.
    part_delay_ms = std::max(part_delay_ms, ms);
}

void Link::raise_path_delay(std::uint64_t ms) {
    path_delay_ms = std::max(path_delay_ms, ms);
}

Channel& Link::channel_mut(std::uint64_t rtt) {
    // The RTT argument matters only on first creation and is ignored afterwards.
    if (!channel) channel.emplace(rtt);
    return *channel;
}

ResourceLinkParams Link::resource_params() const {
    ResourceLinkParams p;
    p.mtu = mtu;
    p.link_key = link_key_;
    p.active = state == LinkState::Active;
    return p;
}

std::optional<Bytes> LinkResourcePackets::data_packet(ByteView payload, PacketContext context) {
    auto p = link_.build_data_packet(payload, context);
    // Any build error, such as a link that is not Active, becomes nullopt and loses its kind.
    if (!p) return std::nullopt;
    return std::move(*p);
}

std::optional<Bytes> LinkResourcePackets::encrypted_packet(ByteView plaintext,
                                                           PacketContext context) {
    auto p = link_.build_encrypted_packet(plaintext, context, rng_);
    if (!p) return std::nullopt;
    return std::move(*p);
}

void Link::cache_proof_packet(const crypto::Sha256Digest& packet_hash, Bytes packet) {
    // Removing the old entry first lets the new one go to the back as the newest.
    std::erase_if(resource_proof_cache,
                  [&](const auto& entry) { return entry.first == packet_hash; });
    // At 16 entries the front entry, the oldest, is evicted.
    if (resource_proof_cache.size() >= kResourceProofCacheEntries)
        resource_proof_cache.erase(resource_proof_cache.begin());
    resource_proof_cache.emplace_back(packet_hash, std::move(packet));
}

const Bytes* Link::cached_proof_packet(const crypto::Sha256Digest& packet_hash) const {
    auto it = std::find_if(resource_proof_cache.begin(), resource_proof_cache.end(),
                           [&](const auto& entry) { return entry.first == packet_hash; });
    // The pointer stays valid only until the cache next changes.
    return it == resource_proof_cache.end() ? nullptr : &it->second;
}

}  // namespace vorlane_core
