/*
 * Creates destinations, derives their name and destination hashes, encrypts and decrypts for them,
 * rotates their ratchets, and writes and reads the signed ratchet blob. Creation checks the names
 * and the identity rules first, then fills in the full name, the name hash and the destination
 * hash, in that order, because each is derived from the one before. Encryption and decryption
 * branch on the type: GROUP uses a token under the group key, and the other types go through the
 * identity and the ratchet list. The blob is built by serialize_ratchets from pack_ratchet_list
 * and put_str. It is read back through split_blob, signature verification and parse_ratchet_list,
 * all working on a BlobReader cursor.
 */
#include "core/src/destination.hpp"

#include <algorithm>

#include "core/src/crypto/sha256.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/log.hpp"

namespace vorlane_core {

// Human-readable messages. The trailing empty string is returned only for a value that matches
// none of the listed enumerators.
std::string_view to_string(DestinationError e) {
    switch (e) {
        case DestinationError::PlainCannotHaveIdentity:
            return "PLAIN destination type cannot hold an identity";
        case DestinationError::OutboundRequiresIdentity:
            return "Outbound SINGLE/GROUP destinations require an identity";
        case DestinationError::NoIdentity:
            return "Operation requires an identity";
        case DestinationError::RatchetRequired:
            return "Ratchets are required but no ratchet was used";
        case DestinationError::DecryptionFailed:
            return "Decryption failed";
        case DestinationError::EncryptionFailed:
            return "Encryption failed";
        case DestinationError::CannotEnableRatchetsOnOut:
            return "Cannot enable ratchets on OUT destination";
        case DestinationError::InvalidRatchetData:
            return "Invalid serialized ratchet data";
        case DestinationError::InvalidSignature:
            return "Ed25519 signature verification failed";
        case DestinationError::NotGroupType:
            return "Operation is only valid on a GROUP destination";
        case DestinationError::NoGroupKey:
            return "GROUP destination holds no symmetric key";
        case DestinationError::InvalidGroupKeyLength:
            return "GROUP key must be 64 bytes";
        case DestinationError::DotInAppName:
            return "Dots can't be used in app names";
        case DestinationError::DotInAspect:
            return "Dots can't be used in aspects";
    }
    return "";
}

// The enumerator names spelled as in the source, for logs, beside the prose of to_string.
std::string_view debug_string(DestinationError e) {
    switch (e) {
        case DestinationError::PlainCannotHaveIdentity:
            return "PlainCannotHaveIdentity";
        case DestinationError::OutboundRequiresIdentity:
            return "OutboundRequiresIdentity";
        case DestinationError::NoIdentity:
            return "NoIdentity";
        case DestinationError::RatchetRequired:
            return "RatchetRequired";
        case DestinationError::DecryptionFailed:
            return "DecryptionFailed";
        case DestinationError::EncryptionFailed:
            return "EncryptionFailed";
        case DestinationError::CannotEnableRatchetsOnOut:
            return "CannotEnableRatchetsOnOut";
        case DestinationError::InvalidRatchetData:
            return "InvalidRatchetData";
        case DestinationError::InvalidSignature:
            return "InvalidSignature";
        case DestinationError::NotGroupType:
            return "NotGroupType";
        case DestinationError::NoGroupKey:
            return "NoGroupKey";
        case DestinationError::InvalidGroupKeyLength:
            return "InvalidGroupKeyLength";
        case DestinationError::DotInAppName:
            return "DotInAppName";
        case DestinationError::DotInAspect:
            return "DotInAspect";
    }
    return "";
}

DestinationError destination_error_from(CryptoError e) {
    switch (e) {
        case CryptoError::EncryptionFailed:
            return DestinationError::EncryptionFailed;
        case CryptoError::NoPrivateKey:
            return DestinationError::NoIdentity;
        default:
            return DestinationError::DecryptionFailed;
    }
}

namespace {

// Puts a dot before each aspect. For example, app "app" with aspects {"a","b"} gives "app.a.b",
// and with no aspects it gives just "app". The template lets the initializer_list and span
// overloads share this code.
template <class Aspects>
std::string join_full_name(std::string_view app_name, const Aspects& aspects) {
    std::string name(app_name);
    for (const auto& a : aspects) {
        name += '.';
        name += a;
    }
    return name;
}

// Keeps the first h.size() bytes, here 10, of the 32-byte SHA-256 digest.
NameHash name_hash_of_full_name(std::string_view full_name) {
    auto d = crypto::sha256(as_bytes(full_name));
    NameHash h;
    std::copy_n(d.begin(), h.size(), h.begin());
    return h;
}

// The checks run in a fixed order: the dot in the app name, then the dots in the aspects, then
// PLAIN with an identity, then OUT non-PLAIN without one. So a dotted name reports its dot error
// even when an identity rule would also fail.
template <class Aspects>
std::expected<Destination, DestinationError> create_destination(std::optional<Identity> identity,
                                                                Direction direction,
                                                                DestinationType type,
                                                                std::string_view app_name,
                                                                const Aspects& aspects) {
    if (app_name.find('.') != std::string_view::npos)
        return std::unexpected(DestinationError::DotInAppName);
    for (const auto& a : aspects)
        if (std::string_view(a).find('.') != std::string_view::npos)
            return std::unexpected(DestinationError::DotInAspect);
    if (type == DestinationType::Plain && identity)
        return std::unexpected(DestinationError::PlainCannotHaveIdentity);
    if (direction == Direction::Out && type != DestinationType::Plain && !identity)
        return std::unexpected(DestinationError::OutboundRequiresIdentity);

    Destination d;
    d.direction = direction;
    d.destination_type = type;
    d.full_name = join_full_name(app_name, aspects);
    d.name_hash = name_hash_of_full_name(d.full_name);
    // The identity hash is read here, before the next line moves the identity into the record.
    // Swapping the two lines would read a moved-from optional.
    d.hash = identity ? destination_hash_from_name_and_identity(d.name_hash, identity->hash())
                      : destination_hash_from_name(d.name_hash);
    d.identity = std::move(identity);
    return d;
}

// Opens with the ratchets and the identity key. A crypto error becomes a DestinationError through
// destination_error_from, and whether a ratchet opened the payload is kept for the enforcement
// check.
std::expected<DestinationPlaintext, DestinationError> decrypt_with(
    const Identity& identity, std::span<const Ratchet> ratchets, ByteView ciphertext) {
    auto r = identity.decrypt_with_ratchets(ciphertext, ratchets, true);
    if (!r) return std::unexpected(destination_error_from(r.error()));
    return DestinationPlaintext{std::move(r->plaintext), r->ratchet_used};
}

// ---- the stored ratchet list ----

constexpr std::string_view kSignatureKey = "signature";
constexpr std::string_view kRatchetsKey = "ratchets";

// Writes the low `width` bytes of v, most significant first. With v = 0x0102 and width 2 this
// gives 0x01 0x02, and any bytes above `width` are dropped.
void put_be(Bytes& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes a fixstr header, 0xA0 | length, which only fits lengths up to 31. The two key constants
// fit: "signature" gives 0xA9 and "ratchets" gives 0xA8.
void put_str(Bytes& out, std::string_view s) {
    out.push_back(static_cast<std::uint8_t>(0xA0 | s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Reads MessagePack headers from untrusted bytes; every length is checked against what is left.
class BlobReader {
public:
    explicit BlobReader(ByteView in) : in_(in) {}

    std::size_t remaining() const { return in_.size() - at_; }

    std::optional<std::uint8_t> byte() {
        if (remaining() < 1) return std::nullopt;
        return in_[at_++];
    }
    // Reads big-endian. When too few bytes remain it returns nullopt and consumes nothing.
    std::optional<std::uint64_t> be(std::size_t width) {
        if (remaining() < width) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i)
            v = v << 8 | in_[at_++];
        return v;
    }
    // n stays 64-bit until it has been compared with what remains, so a bin32 length cannot be
    // narrowed before the check.
    std::optional<ByteView> take(std::uint64_t n) {
        if (n > remaining()) return std::nullopt;
        ByteView v = in_.subspan(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return v;
    }
    // fixstr, str8 or str16.
    std::optional<ByteView> str() {
        auto tag = byte();
        if (!tag) return std::nullopt;
        std::optional<std::uint64_t> n;
        if ((*tag & 0xE0) == 0xA0)
            n = *tag & 0x1F;
        else if (*tag == 0xD9)
            n = be(1);
        else if (*tag == 0xDA)
            n = be(2);
        if (!n) return std::nullopt;
        return take(*n);
    }
    // bin8, bin16 or bin32.
    std::optional<ByteView> bin() {
        auto tag = byte();
        if (!tag) return std::nullopt;
        std::optional<std::uint64_t> n;
        if (*tag == 0xC4)
            n = be(1);
        else if (*tag == 0xC5)
            n = be(2);
        else if (*tag == 0xC6)
            n = be(4);
        if (!n) return std::nullopt;
        return take(*n);
    }
    // fixarray, array16 or array32: the element count.
    std::optional<std::uint64_t> array_header() {
        auto tag = byte();
        if (!tag) return std::nullopt;
        if ((*tag & 0xF0) == 0x90) return *tag & 0x0F;
        if (*tag == 0xDC) return be(2);
        if (*tag == 0xDD) return be(4);
        return std::nullopt;
    }

private:
    // The whole input. at_ is the next unread index, and it never passes in_.size() because every
    // advance is checked against remaining() first.
    ByteView in_;
    std::size_t at_ = 0;
};

bool same_bytes(ByteView a, std::string_view b) {
    return std::ranges::equal(a, as_bytes(b));
}

// Both are views into the blob passed to split_blob, so they are valid only while that buffer
// lives.
struct BlobParts {
    ByteView signature;
    ByteView ratchets;
};

// Requires a two-entry fixmap (0x82) whose entries are a str key followed by a bin value. The keys
// may come in either order, but each must appear exactly once; an unknown or repeated key rejects
// the blob. After two iterations both optionals are set, because each pass either fills one that
// was empty or returns.
std::optional<BlobParts> split_blob(ByteView blob) {
    BlobReader r(blob);
    if (blob.size() < 2 || r.byte() != 0x82) return std::nullopt;
    std::optional<ByteView> signature, ratchets;
    for (int i = 0; i < 2; ++i) {
        auto key = r.str();
        if (!key) return std::nullopt;
        auto value = r.bin();
        if (!value) return std::nullopt;
        if (same_bytes(*key, kSignatureKey) && !signature)
            signature = value;
        else if (same_bytes(*key, kRatchetsKey) && !ratchets)
            ratchets = value;
        else
            return std::nullopt;
    }
    return BlobParts{*signature, *ratchets};
}

// Every element must be a bin of exactly 32 bytes; one element of the wrong type or length rejects
// the whole list. Each key is copied into a stack array, turned into a Ratchet, and the copy is
// wiped before the next element.
std::optional<std::vector<Ratchet>> parse_ratchet_list(ByteView packed) {
    BlobReader r(packed);
    auto count = r.array_header();
    if (!count) return std::nullopt;
    // 34 is a bin8 header of two bytes plus a 32-byte key. A claimed count of 4,294,967,295 over
    // 340 remaining bytes reserves only 10 slots.
    std::vector<Ratchet> out;
    // The count is the sender's word; each element takes at least 34 bytes of what is left.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, r.remaining() / 34)));
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto key = r.bin();
        if (!key || key->size() != 32) return std::nullopt;
        std::array<std::uint8_t, 32> private_key;
        std::copy(key->begin(), key->end(), private_key.begin());
        out.push_back(RatchetKey::from_private(private_key, 0));
        secure_wipe(private_key.data(), private_key.size());
    }
    return out;
}

// Writes the array header in the smallest form for the count, then each private key as bin8. Three
// ratchets give 0x93 and then three times 0xC4 0x20 followed by 32 key bytes, 103 bytes in all.
// The default count of 512 gives the header 0xDC 0x02 0x00. The reserve of 5 covers the largest
// header.
Bytes pack_ratchet_list(std::span<const Ratchet> ratchets) {
    Bytes out;
    out.reserve(5 + ratchets.size() * 34);
    const std::size_t n = ratchets.size();
    if (n <= 15) {
        out.push_back(static_cast<std::uint8_t>(0x90 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(0xDC);
        put_be(out, n, 2);
    } else {
        // The 16-bit form would wrap the count and corrupt the list.
        out.push_back(0xDD);
        put_be(out, n, 4);
    }
    for (const Ratchet& rt : ratchets) {
        out.push_back(0xC4);
        out.push_back(32);
        out.insert(out.end(), rt.private_key.begin(), rt.private_key.end());
    }
    return out;
}

}  // namespace

// Same derivation as creation, from the full dotted name.
NameHash name_hash(std::string_view app_name, std::initializer_list<std::string_view> aspects) {
    return name_hash_of_full_name(join_full_name(app_name, aspects));
}

NameHash name_hash(std::string_view app_name, std::span<const std::string> aspects) {
    return name_hash_of_full_name(join_full_name(app_name, aspects));
}

DestinationHash destination_hash_from_name_and_identity(const NameHash& name_hash,
                                                        const IdentityHash& identity_hash) {
    return *DestinationHash::from_prefix(crypto::sha256_concat({name_hash, identity_hash.view()}));
}

DestinationHash destination_hash_from_name(const NameHash& name_hash) {
    return *DestinationHash::from_prefix(crypto::sha256(name_hash));
}

// Both overloads forward to create_destination and differ only in how the aspects are held.
std::expected<Destination, DestinationError> Destination::create(
    std::optional<Identity> identity, Direction direction, DestinationType type,
    std::string_view app_name, std::initializer_list<std::string_view> aspects) {
    return create_destination(std::move(identity), direction, type, app_name, aspects);
}

std::expected<Destination, DestinationError> Destination::create(
    std::optional<Identity> identity, Direction direction, DestinationType type,
    std::string_view app_name, std::span<const std::string> aspects) {
    return create_destination(std::move(identity), direction, type, app_name, aspects);
}

// Enforcement is checked only after a successful decryption, so a packet that fails to open
// reports DecryptionFailed, never RatchetRequired. GROUP ignores the identity and the ratchet
// list.
std::expected<Bytes, DestinationError> Destination::decrypt(ByteView ciphertext) const {
    if (destination_type == DestinationType::Group) {
        if (!group_key) return std::unexpected(DestinationError::NoGroupKey);
        auto plain = crypto::Token::decrypt(group_key->view(), ciphertext);
        if (!plain) return std::unexpected(DestinationError::DecryptionFailed);
        return std::move(*plain);
    }
    if (!identity) return std::unexpected(DestinationError::NoIdentity);
    auto r = decrypt_with(*identity, ratchets, ciphertext);
    if (!r) return std::unexpected(r.error());
    if (enforce_ratchets && !r->ratchet_used) {
        VORLANE_LOG(kDestinationLogTarget, Debug,
                    "Packet rejected: ratchet enforcement active, packet encrypted without "
                    "ratchet key");
        return std::unexpected(DestinationError::RatchetRequired);
    }
    return std::move(r->plaintext);
}

// For GROUP the buffer is sized by token_length and then cut to the count Token::encrypt reports.
// `ratchet` is not used on that branch.
std::expected<Bytes, DestinationError> Destination::encrypt(
    ByteView plaintext, std::optional<std::array<std::uint8_t, 32>> ratchet,
    RandomSource& rng) const {
    if (destination_type == DestinationType::Group) {
        if (!group_key) return std::unexpected(DestinationError::NoGroupKey);
        const auto iv = rng.bytes<crypto::kTokenIvLength>();
        Bytes out(crypto::token_length(plaintext.size()));
        auto written = crypto::Token::encrypt(group_key->view(), iv, plaintext, out);
        if (!written) return std::unexpected(DestinationError::EncryptionFailed);
        out.resize(*written);
        return out;
    }
    if (!identity) return std::unexpected(DestinationError::NoIdentity);
    auto sealed = seal_for_identity(*identity, plaintext, ratchet, rng);
    if (!sealed) return std::unexpected(destination_error_from(sealed.error()));
    return std::move(*sealed);
}

std::expected<Bytes, CryptoError> seal_for_identity(
    const Identity& recipient, ByteView plaintext,
    std::optional<std::array<std::uint8_t, 32>> ratchet, RandomSource& rng) {
    // Wiped when it leaves scope: whoever holds it could open the payload.
    SecretBytes<32> ephemeral;
    // Filled in place, so the key bytes live only in the container that wipes them.
    rng.fill(MutByteView(ephemeral.data(), ephemeral.size()));
    const auto iv = rng.bytes<crypto::kTokenIvLength>();
    return recipient.encrypt_with_ratchet(ephemeral.view(), plaintext, ratchet, iv);
}

// The keys are copied at call time, so later rotations or loads do not reach a copy already handed
// out.
std::optional<DecryptionKeys> Destination::decryption_keys() const {
    if (destination_type != DestinationType::Single || !identity) return std::nullopt;
    return DecryptionKeys{*identity, ratchets};
}

std::expected<DestinationPlaintext, DestinationError> Destination::try_decrypt(
    const DecryptionKeys& keys, ByteView ciphertext) {
    return decrypt_with(keys.identity, keys.ratchets, ciphertext);
}

// The elapsed time is clamped to 0 when the clock reads at or before the last rotation. Because
// last_ratchet_ms starts at 0, the first call with now_ms at or above the interval rotates. For
// example, with 1,800,000 the elapsed time equals the interval. Inserting before trimming means a
// full list of 512 briefly holds 513 before the oldest entry is dropped.
bool Destination::rotate_ratchets(RandomSource& rng, std::uint64_t now_ms) {
    if (!ratchets_enabled) return false;
    const std::uint64_t elapsed = now_ms > last_ratchet_ms ? now_ms - last_ratchet_ms : 0;
    if (elapsed < ratchet_interval_ms) return false;
    ratchets.insert(ratchets.begin(), Ratchet::generate(rng, now_ms));
    if (ratchets.size() > ratchet_count) ratchets.resize(static_cast<std::size_t>(ratchet_count));
    last_ratchet_ms = now_ms;
    ratchets_changed = true;
    return true;
}

// The signature is made over the packed list alone, and those exact bytes are what load_ratchets
// verifies.
std::optional<Bytes> Destination::serialize_ratchets() const {
    if (!identity || !identity->has_private_key()) return std::nullopt;
    Bytes packed = pack_ratchet_list(ratchets);
    auto signature = identity->sign(packed);
    if (!signature) return std::nullopt;

    Bytes out;
    // 1 byte for the map header, 10 for the "signature" fixstr, 66 for the bin8 header plus a
    // 64-byte Ed25519 signature, 9 for "ratchets", and 5 for the largest bin header.
    out.reserve(1 + 10 + 66 + 9 + 5 + packed.size());
    out.push_back(0x82);
    put_str(out, kSignatureKey);
    out.push_back(0xC4);
    out.push_back(static_cast<std::uint8_t>(signature->size()));
    out.insert(out.end(), signature->begin(), signature->end());
    put_str(out, kRatchetsKey);
    // 512 ratchets pack to 3 + 512 × 34 = 17,411 bytes, so they take bin16; bin32 is used only
    // above 65,535 bytes.
    if (packed.size() <= 0xFFFF) {
        out.push_back(0xC5);
        put_be(out, packed.size(), 2);
    } else {
        out.push_back(0xC6);
        put_be(out, packed.size(), 4);
    }
    out.insert(out.end(), packed.begin(), packed.end());
    // Only the temporary packed copy is wiped. The returned blob carries the same private-key
    // bytes.
    secure_wipe(packed.data(), packed.size());
    return out;
}

// Nothing is assigned until the structure has been split, the signature verified over the packed
// bytes and the list parsed, so any failure leaves the destination as it was. The list now matches
// what was stored, so ratchets_changed is cleared. An empty list leaves ratchets_enabled and
// last_ratchet_ms unchanged.
std::expected<std::size_t, DestinationError> Destination::load_ratchets(ByteView blob) {
    if (!identity) return std::unexpected(DestinationError::NoIdentity);
    auto parts = split_blob(blob);
    if (!parts) return std::unexpected(DestinationError::InvalidRatchetData);
    if (!identity->verify(parts->ratchets, parts->signature))
        return std::unexpected(DestinationError::InvalidSignature);
    auto loaded = parse_ratchet_list(parts->ratchets);
    if (!loaded) return std::unexpected(DestinationError::InvalidRatchetData);

    const std::size_t count = loaded->size();
    ratchets = std::move(*loaded);
    ratchets_changed = false;
    if (count > 0) ratchets_enabled = true;
    return count;
}

}  // namespace vorlane_core
