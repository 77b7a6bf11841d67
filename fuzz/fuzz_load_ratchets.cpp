// Destination::load_ratchets on arbitrary blobs. The first input byte picks the form: a raw
// blob, or the rest of the input taken as the packed list (or as the keys of a well-formed one)
// and wrapped in a map signed by the destination's own identity, so the list parser behind the
// signature check is reached too.
// A failed load must leave the list as it was; a successful one must survive a write and a
// second load unchanged.
#include <cstdlib>

#include "core/src/destination.hpp"

using namespace vorlane_core;

namespace {

const Destination& base() {
    static const Destination d = [] {
        Bytes key(64);
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        auto dest = *Destination::create(*Identity::from_private_key(key), Direction::In,
                                         DestinationType::Single, "fuzz", {"ratchets"});
        std::array<std::uint8_t, 32> k{};
        k.fill(0x5A);
        dest.ratchets.push_back(RatchetKey::from_private(k, 99));
        return dest;
    }();
    return d;
}

void put_len(Bytes& out, std::size_t n, std::size_t width) {
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

void put_key(Bytes& out, std::string_view key, unsigned form) {
    if (form == 0) {
        out.push_back(static_cast<std::uint8_t>(0xA0 | key.size()));
    } else if (form == 1) {
        out.push_back(0xD9);
        put_len(out, key.size(), 1);
    } else {
        out.push_back(0xDA);
        put_len(out, key.size(), 2);
    }
    out.insert(out.end(), key.begin(), key.end());
}

void put_bin(Bytes& out, ByteView value, unsigned form) {
    if (form == 0 && value.size() <= 0xFF) {
        out.push_back(0xC4);
        put_len(out, value.size(), 1);
    } else if (form <= 1 && value.size() <= 0xFFFF) {
        out.push_back(0xC5);
        put_len(out, value.size(), 2);
    } else {
        out.push_back(0xC6);
        put_len(out, value.size(), 4);
    }
    out.insert(out.end(), value.begin(), value.end());
}

Bytes signed_blob(ByteView packed, std::uint8_t mode) {
    auto sig = *base().identity->sign(packed);
    const unsigned key_form = (mode >> 2) % 3;
    Bytes sig_entry, list_entry;
    put_key(sig_entry, "signature", key_form);
    put_bin(sig_entry, sig, 0);
    put_key(list_entry, "ratchets", key_form);
    put_bin(list_entry, packed, (mode >> 4) % 3);
    Bytes out{0x82};
    if (mode & 2) std::swap(sig_entry, list_entry);
    out.insert(out.end(), sig_entry.begin(), sig_entry.end());
    out.insert(out.end(), list_entry.begin(), list_entry.end());
    return out;
}

// A list in the writer's own form from the input's 32-byte pieces; a shorter tail becomes one
// more element of the wrong length, which must fail the whole load.
Bytes packed_from_pieces(ByteView in) {
    const std::size_t whole = in.size() / 32;
    const std::size_t n = whole + (in.size() % 32 ? 1 : 0);
    Bytes out;
    if (n <= 15) {
        out.push_back(static_cast<std::uint8_t>(0x90 | n));
    } else {
        out.push_back(0xDC);
        put_len(out, n, 2);
    }
    for (std::size_t at = 0; at < in.size(); at += 32)
        put_bin(out, in.subspan(at, std::min<std::size_t>(32, in.size() - at)), 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    ByteView in(data + 1, size - 1);
    const bool pieces = (mode & 0x41) == 0x41;
    Bytes blob = pieces     ? signed_blob(packed_from_pieces(in), mode)
                 : mode & 1 ? signed_blob(in, mode)
                            : Bytes(in.begin(), in.end());

    Destination d = base();
    auto n = d.load_ratchets(blob);
    if (pieces && n.has_value() != (in.size() % 32 == 0)) std::abort();
    if (!n) {
        if (d.ratchets != base().ratchets) std::abort();
        if (n.error() != DestinationError::InvalidRatchetData &&
            n.error() != DestinationError::InvalidSignature)
            std::abort();
        return 0;
    }
    if (d.ratchets.size() != *n || d.ratchets_changed) std::abort();
    for (const Ratchet& r : d.ratchets)
        if (r.created != 0) std::abort();

    Destination again = base();
    auto m = again.load_ratchets(*d.serialize_ratchets());
    if (!m || *m != *n || again.ratchets != d.ratchets) std::abort();
    return 0;
}
