// A discovered-interface record file as the store reads it back. A file that decodes must
// encode to a form that decodes to the same encoding again.
#include <cstdint>

#include "fuzz/fuzz_check.hpp"
#include "std/src/discovery/discovery.hpp"

using vorlane_std::discovery::DiscoveredInterface;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto record = DiscoveredInterface::decode_stored(vorlane_core::ByteView(data, size));
    if (!record) return 0;
    const auto bytes = record->encode_stored();
    auto again = DiscoveredInterface::decode_stored(bytes);
    fuzz::check(again.has_value());
    fuzz::check(again->encode_stored() == bytes);
    return 0;
}
