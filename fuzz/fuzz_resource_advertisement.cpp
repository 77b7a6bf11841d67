// Resource advertisements from the wire: unpacking never fails other than cleanly, and what
// unpacks packs into a form that unpacks to the same record.
#include <cstdlib>

#include "core/src/resource/advertisement.hpp"

using namespace vorlane_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto adv = ResourceAdvertisement::unpack(ByteView(data, size));
    if (!adv) {
        if (adv.error() != ResourceErrorKind::InvalidAdvertisement) std::abort();
        return 0;
    }
    auto again = ResourceAdvertisement::unpack(adv->pack());
    if (!again || *again != *adv) std::abort();
    return 0;
}
