/*
 * Builds and parses the 176-byte tunnel synthesis payload and keeps the bounded tunnel table.
 * tunnel_signed_data lays out the 112 signed bytes, build_tunnel_synthesize appends the signature
 * to them, and split_tunnel_synthesize cuts a received payload back into its four fields.
 * TunnelTable keeps three maps in step: slots_ by tunnel id, and tunnel_age_ and path_age_ keyed
 * by ages drawn from the one counter next_age_, so the first entry of each age map is the next
 * eviction victim. Every change to a slot's ages must update the matching age map too.
 */
#include <algorithm>

#include "core/src/crypto/sha256.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/tunnels.hpp"

namespace vorlane_core {

std::array<std::uint8_t, kTunnelSignedDataSize> tunnel_signed_data(const PublicKeyBytes& public_key,
                                                                   const Hash32& interface_hash,
                                                                   const Hash16& random_hash) {
    std::array<std::uint8_t, kTunnelSignedDataSize> out{};
    // std::copy returns the position after the last byte written, so the three copies fill the
    // array back to back.
    auto at = std::copy(public_key.begin(), public_key.end(), out.begin());
    at = std::copy(interface_hash.begin(), interface_hash.end(), at);
    std::copy(random_hash.begin(), random_hash.end(), at);
    return out;
}

std::expected<TunnelSynthesizePayload, CryptoError> build_tunnel_synthesize(
    const Identity& identity, const Hash32& interface_hash, const Hash16& random_hash) {
    // The receiver rebuilds these bytes from the split fields to verify, so the field order here
    // must match split_tunnel_synthesize.
    auto signed_data = tunnel_signed_data(identity.public_key_bytes(), interface_hash, random_hash);
    auto signature = identity.sign(signed_data);
    // A signing failure, such as an identity without a private key, is passed on unchanged.
    if (!signature) return std::unexpected(signature.error());
    TunnelSynthesizePayload out{};
    auto at = std::copy(signed_data.begin(), signed_data.end(), out.begin());
    std::copy(signature->begin(), signature->end(), at);
    return out;
}

std::optional<TunnelSynthesis> split_tunnel_synthesize(ByteView payload) {
    // This exact size check is what keeps the unchecked copy_n reads below in bounds: 64 + 32 + 16
    // + 64 = 176.
    if (payload.size() != kTunnelSynthesizeSize) return std::nullopt;
    TunnelSynthesis s;
    auto at = payload.begin();
    // Copies as many bytes as the field holds and advances the cursor, so fields are read in call
    // order.
    auto take = [&](auto& field) {
        std::copy_n(at, field.size(), field.begin());
        at += static_cast<std::ptrdiff_t>(field.size());
    };
    take(s.public_key);
    take(s.interface_hash);
    take(s.random_hash);
    take(s.signature);
    return s;
}

TunnelId tunnel_id(ByteView public_key, ByteView interface_hash) {
    // The random hash is left out, so every synthesis from one identity over one interface names
    // the same tunnel.
    return crypto::sha256_concat({public_key, interface_hash});
}

// Clamping to 1 means a full table is never empty, so the evictions in bind and store_path always
// find a first age entry.
TunnelTable::TunnelTable(std::uint64_t tunnel_capacity, std::uint64_t path_capacity)
    : tunnel_capacity_(std::max<std::uint64_t>(tunnel_capacity, 1)),
      path_capacity_(std::max<std::uint64_t>(path_capacity, 1)) {}

const TunnelEntry* TunnelTable::find(const TunnelId& id) const {
    auto it = slots_.find(id);
    return it == slots_.end() ? nullptr : &it->second.entry;
}

bool TunnelTable::bind(const TunnelId& id, std::optional<InterfaceId> interface,
                       std::uint64_t expires) {
    auto it = slots_.find(id);
    const bool is_new = it == slots_.end();
    if (is_new) {
        // The oldest tunnel heads tunnel_age_; erasing it also drops its path ages. The map is
        // non-empty because size >= capacity >= 1.
        if (slots_.size() >= tunnel_capacity_) erase(tunnel_age_.begin()->second);
        it = slots_.try_emplace(id).first;
    } else {
        // Removing the old age key keeps each tunnel at exactly one entry in tunnel_age_.
        tunnel_age_.erase(it->second.age);
    }
    // Ages come from one counter shared with paths, so they are unique. Example: tunnels A and B
    // bound at ages 0 and 1 and a path stored at 2; renewing A gives it 3, making B the oldest
    // tunnel.
    it->second.age = next_age_++;
    tunnel_age_.emplace(it->second.age, id);
    it->second.entry.interface = interface;
    it->second.entry.expires = expires;
    return is_new;
}

void TunnelTable::set_interface(const TunnelId& id, std::optional<InterfaceId> interface) {
    auto it = slots_.find(id);
    if (it != slots_.end()) it->second.entry.interface = interface;
}

void TunnelTable::set_expires(const TunnelId& id, std::uint64_t expires) {
    auto it = slots_.find(id);
    if (it != slots_.end()) it->second.entry.expires = expires;
}

void TunnelTable::erase(const TunnelId& id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    // Path ages leave path_age_ with the slot, or store_path could later pick a victim whose
    // tunnel is gone and slots_.at would throw.
    for (const auto& [destination, age] : it->second.path_ages)
        path_age_.erase(age);
    tunnel_age_.erase(it->second.age);
    slots_.erase(it);
}

void TunnelTable::drop_path_age(Slot& slot, const DestinationHash& destination) {
    auto age = slot.path_ages.find(destination);
    if (age == slot.path_ages.end()) return;
    path_age_.erase(age->second);
    slot.path_ages.erase(age);
}

void TunnelTable::store_path(const TunnelId& id, const DestinationHash& destination,
                             TunnelPath path) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    // Dropping the old age first means replacing a path shrinks path_age_ by one, so a replacement
    // never evicts anything.
    drop_path_age(it->second, destination);
    if (path_age_.size() >= path_capacity_) {
        // The oldest stored path may belong to any tunnel, not only the one being written.
        auto oldest = path_age_.begin();
        PathKey victim = oldest->second;
        // Cannot throw while erase removes a tunnel's path ages along with it.
        Slot& owner = slots_.at(victim.tunnel);
        owner.entry.paths.erase(victim.destination);
        owner.path_ages.erase(victim.destination);
        path_age_.erase(oldest);
    }
    const std::uint64_t age = next_age_++;
    it->second.path_ages[destination] = age;
    path_age_.emplace(age, PathKey{id, destination});
    it->second.entry.paths.insert_or_assign(destination, std::move(path));
}

void TunnelTable::remove_path(const TunnelId& id, const DestinationHash& destination) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    drop_path_age(it->second, destination);
    it->second.entry.paths.erase(destination);
}

TunnelReplayFilter::TunnelReplayFilter(std::uint64_t tunnel_capacity)
    : seen_(sat_mul(2, std::max<std::uint64_t>(tunnel_capacity, 1))) {}

}  // namespace vorlane_core
