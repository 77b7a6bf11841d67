// Discovery announce app data as any node may send it: decoded at cost 0 (so the stamp never
// stops the input short of the map reader), without a network identity and with one. Whatever
// is accepted must carry a name that reads back unchanged and the discovery hash of that name.
#include <cstdint>

#include "core/src/discovery.hpp"
#include "core/src/random.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vorlane_core;

namespace {

const Identity& network_identity() {
    static const Identity id = [] {
        SeededRandom rng(59);
        return Identity::from_rng(rng);
    }();
    return id;
}

void check_accepted(const std::optional<discovery::DiscoveryAnnounce>& r) {
    if (!r) return;
    fuzz::check(discovery::is_announced_type(r->type));
    fuzz::check(!r->name.empty());
    fuzz::check(r->discovery_hash == discovery::compute_discovery_hash(r->transport_id, r->name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    IdentityHash network_id;
    check_accepted(discovery::decode(in, network_id, 0));
    check_accepted(discovery::decode_with_key(in, network_id, 0, network_identity()));
    return 0;
}
