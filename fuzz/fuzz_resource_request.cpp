// Part requests and proofs into a sender. The input is a script of steps; each step sends a
// raw payload, or a request built around the real resource hash with map hashes picked by
// index (so the matching and hashmap-update paths are reached), or a proof. A refused request
// or proof must leave the resource exactly as it was.
#include <cstdlib>

#include "fuzz/resource_fixture.hpp"
#include "fuzz/script_reader.hpp"

using namespace vorlane_core;
using namespace vorlane_core::fuzzing;

namespace {
const ResourceFixture& request_fixture() {
    static const ResourceFixture f(300 * 464 - 100);
    return f;
}

// What a request or proof may change; the parts, map hashes and advertisement never change.
struct Mutable {
    ResourceState state;
    std::uint64_t retries, adv_retries, last_activity_ms, search_start;
    std::vector<std::uint8_t> sent;
    explicit Mutable(const OutgoingResource& r)
        : state(r.state),
          retries(r.retries),
          adv_retries(r.adv_retries),
          last_activity_ms(r.last_activity_ms),
          search_start(r.search_start),
          sent(r.sent) {}
    bool operator==(const Mutable&) const = default;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ResourceFixture& f = request_fixture();
    OutgoingResource r = f.sender;
    PlainLinkPackets link;
    ScriptReader in{ByteView(data, size)};
    std::uint64_t now = 1000;
    for (int step = 0; step < 64 && in.more(); ++step) {
        const std::uint8_t op = in.byte();
        link.active = (op & 0x80) == 0;
        now += in.byte() * 1000u;
        Bytes payload;
        switch (op & 0x03) {
            case 0:
                payload = to_bytes(in.take(in.byte()));
                break;
            case 1: {
                const bool exhausted = op & 0x04;
                payload.push_back(exhausted ? 0xFF : 0x00);
                if (exhausted) {
                    const auto& mh = f.sender.map_hashes[in.byte() * 2 % f.sender.num_parts];
                    payload.insert(payload.end(), mh.begin(), mh.end());
                }
                payload.insert(payload.end(), r.hash.begin(), r.hash.end());
                for (std::size_t n = in.byte() % 80; n > 0; --n) {
                    const auto& mh =
                        f.sender.map_hashes[(in.byte() | in.byte() << 8) % f.sender.num_parts];
                    payload.insert(payload.end(), mh.begin(), mh.end());
                }
                auto tail = in.take(in.byte() % 4);
                payload.insert(payload.end(), tail.begin(), tail.end());
                break;
            }
            case 2: {
                payload = concat({r.hash, r.expected_proof});
                if (op & 0x04) payload[in.byte() % payload.size()] ^= in.byte() | 1;
                if (op & 0x08) payload.resize(in.byte() % 70);
                const Mutable before(r);
                auto st = r.handle_proof(payload);
                if (!st && Mutable(r) != before) std::abort();
                if (st && *st != ResourceState::Complete) std::abort();
                continue;
            }
            case 3: {
                auto a = r.poll_timeout(now, 1 + in.byte() * 10u);
                if (a.kind == ResourceTimeoutAction::Kind::QueryProof && a.bytes.size() != 64)
                    std::abort();
                continue;
            }
        }
        const Mutable before(r);
        auto out = r.handle_request(payload, link, now);
        if (!out) {
            if (out.error() != ResourceErrorKind::LinkNotActive && Mutable(r) != before)
                std::abort();
            continue;
        }
        if (r.stream.size() != r.transfer_size || r.advertisement != f.sender.advertisement)
            std::abort();
        // At most the 224-part window and one hashmap update.
        if (out->size() > 225) std::abort();
        if (r.sent_count() > r.num_parts || r.search_start > r.num_parts) std::abort();
        for (const auto& p : *out)
            if (p.size() < kHeader) std::abort();
    }
    return 0;
}
