// Message::unpack on arbitrary bytes, with and without the sender's identity. What reads must
// pack back to the same bytes, carry the id of its bytes, and read again from a record built
// without its packed form. Input: a flags byte (identity or not, delivery method), then the
// data.
#include <cstdint>
#include <cstring>

#include "core/src/crypto/sha256.hpp"
#include "core/src/identity.hpp"
#include "fuzz/fuzz_check.hpp"
#include "umbel/src/message.hpp"

using namespace vorlane_umbel;
using fuzz::check;
using fuzz::same_bits;

namespace {

const vorlane_core::Identity& sender() {
    static const auto id = [] {
        vorlane_core::Bytes key(64);
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(i * 13 + 1);
        return *vorlane_core::Identity::from_private_key(key);
    }();
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const ByteView in(data + 1, size - 1);
    static constexpr DeliveryMethod kMethods[] = {
        DeliveryMethod::Opportunistic, DeliveryMethod::Direct, DeliveryMethod::Propagated,
        DeliveryMethod::Paper};
    const DeliveryMethod method = kMethods[(flags >> 1) % 4];
    const bool with_identity = flags & 1;
    const bool opportunistic = method == DeliveryMethod::Opportunistic;
    std::optional<DestinationHash> destination;
    if (flags & 0x08) destination = DestinationHash::from_prefix(Bytes(16, 0x5a));

    auto m = Message::unpack(in, destination, with_identity ? &sender() : nullptr, method);
    if (!m) {
        if (opportunistic && !destination) check(m.error() == MessageError::WrongDestination);
        return 0;
    }
    if (opportunistic) check(destination.has_value());
    if (!with_identity) check(m->verification == VerificationState::Unverified);
    if (m->stamp) check(m->stamp->size() == 16 || m->stamp->size() == 32);

    const Bytes packed = m->pack();
    check(packed == *m->packed);
    check(packed.size() == in.size() + (opportunistic ? 16 : 0));
    check(std::memcmp(packed.data() + (opportunistic ? 16 : 0), in.data(), in.size()) == 0);
    auto direct = m->pack_for_direct();
    if (opportunistic)
        check(direct && direct->size() + 16 == packed.size());
    else if (method == DeliveryMethod::Direct)
        check(direct == packed);
    else
        check(!direct && direct.error() == MessageError::InvalidFormat);

    // An unstamped payload is hashed as it stands.
    if (!m->stamp) {
        const ByteView whole(packed);
        check(m->message_id.bytes ==
              vorlane_core::crypto::sha256_concat({whole.first(32), whole.subspan(96)}));
    }

    // Built again from its fields (the timestamp as a float), the record reads back the same,
    // with the same id when the timestamp was a float on the wire.
    Message rebuilt = *m;
    rebuilt.packed.reset();
    const Bytes fresh = rebuilt.pack();
    auto again = Message::unpack(fresh, std::nullopt, nullptr, DeliveryMethod::Direct);
    check(again.has_value());
    check(again->destination_hash == m->destination_hash && again->source_hash == m->source_hash &&
          again->signature == m->signature && same_bits(again->timestamp, m->timestamp) &&
          again->title == m->title && again->content == m->content && again->fields == m->fields &&
          again->stamp == m->stamp);
    // A stamped payload is hashed as written afresh; with a float timestamp that is exactly
    // what the rebuilt record writes.
    const ByteView payload = ByteView(packed).subspan(96);
    std::uint64_t pos = 0;
    check(msgpack::read_array_len(payload, pos).has_value());
    const bool float_time = payload[pos] == 0xca || payload[pos] == 0xcb;
    if (m->stamp && float_time) check(again->message_id == m->message_id);
    return 0;
}
