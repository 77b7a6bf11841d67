// ifac_verify on arbitrary frames with fixed settings, and apply→verify round trips of the
// input taken as a packet.
#include <cstdlib>

#include "core/src/ifac.hpp"

using namespace vorlane_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const IfacSettings settings = *IfacSettings::derive("fuzz", "net", 8);
    ByteView in(data, size);
    auto unmasked = ifac_verify(settings, in);
    if (unmasked && ((*unmasked)[0] & 0x80) != 0) std::abort();

    if (size >= 2) {
        Bytes packet(in.begin(), in.end());
        packet[0] &= 0x7F;
        auto frame = ifac_apply(settings, packet);
        if (!frame) std::abort();
        auto back = ifac_verify(settings, *frame);
        if (!back || *back != packet) std::abort();
    }
    return 0;
}
