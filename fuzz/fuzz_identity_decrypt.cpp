// Decryption of arbitrary ciphertexts by an identity, by a destination with ratchets (with and
// without enforcement, and through a detached keys copy) and by a GROUP destination. Every
// path must fail cleanly on garbage; the input is also sent as a plaintext to a key picked by
// its first byte, and must come back from exactly that key.
#include <cstdlib>

#include "core/src/crypto/token.hpp"
#include "core/src/destination.hpp"

using namespace vorlane_core;

namespace {

struct DecryptFixture {
    Destination single;
    Destination group;
    DecryptionKeys keys;
    Identity sender_view;
};

const DecryptFixture& decrypt_fixture() {
    static const DecryptFixture f = [] {
        SeededRandom rng(2024);
        Identity id = Identity::from_rng(rng);
        auto single =
            *Destination::create(id, Direction::In, DestinationType::Single, "fuzz", {"decrypt"});
        for (int i = 0; i < 4; ++i)
            single.ratchets.push_back(Ratchet::generate(rng, 0));
        auto group =
            *Destination::create(id, Direction::In, DestinationType::Group, "fuzz", {"group"});
        group.group_key.emplace(rng.bytes<64>());
        auto keys = *single.decryption_keys();
        return DecryptFixture{single, group, keys,
                              *Identity::from_public_key(id.public_key_bytes())};
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const DecryptFixture& f = decrypt_fixture();
    ByteView in(data, size);
    const Identity& id = *f.single.identity;

    (void)id.decrypt(in);
    (void)id.decrypt_with_ratchets(in, f.single.ratchets, size & 1);
    (void)f.single.decrypt(in);
    (void)Destination::try_decrypt(f.keys, in);
    (void)f.group.decrypt(in);

    if (size == 0) return 0;
    // Round trip: byte 0 picks the identity key or one of the ratchets.
    const std::size_t pick = data[0] % (f.single.ratchets.size() + 1);
    std::optional<std::array<std::uint8_t, 32>> ratchet;
    if (pick > 0) ratchet = f.single.ratchets[pick - 1].public_key;
    std::array<std::uint8_t, 32> eph{};
    std::array<std::uint8_t, 16> iv{};
    for (std::size_t i = 0; i < size && i < 48; ++i)
        (i < 32 ? eph[i] : iv[i - 32]) ^= data[i];
    auto c = f.sender_view.encrypt_with_ratchet(eph, in, ratchet, iv);
    if (!c) return 0;  // an ephemeral key that gives no shared secret
    auto t = Destination::try_decrypt(f.keys, *c);
    if (!t || t->plaintext != Bytes(in.begin(), in.end()) || t->ratchet_used != (pick > 0))
        std::abort();
    Destination enforcing = f.single;
    enforcing.enforce_ratchets = true;
    auto e = enforcing.decrypt(*c);
    if (pick > 0 ? !e : e.error() != DestinationError::RatchetRequired) std::abort();

    Bytes token(crypto::token_length(size));
    auto n = crypto::Token::encrypt(f.group.group_key->view(), iv, in, token);
    if (!n || f.group.decrypt(token) != Bytes(in.begin(), in.end())) std::abort();
    return 0;
}
