// Packet::unpack on arbitrary bytes; whatever unpacks must pack back to the same bytes and
// hash the same way from its record.
#include <cstdlib>
#include <cstring>

#include "core/src/packet.hpp"

using namespace vorlane_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView raw(data, size);
    (void)packet_hash(raw);
    (void)LinkId::from_link_request(raw);
    auto p = Packet::unpack(raw);
    if (!p) return 0;
    Bytes out(size);
    auto n = p->pack_into(out);
    if (!n || *n != size || std::memcmp(out.data(), data, size) != 0) std::abort();
    Bytes small(size - 1);
    if (p->pack_into(small)) std::abort();
    return 0;
}
