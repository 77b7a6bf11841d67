// Hashmap updates and parts into a receiver. The input is a script of steps: raw bytes as a
// part or an update; real parts of the sender picked by index, possibly damaged; real
// hashmap updates picked by segment, possibly damaged; watchdog ticks; repeated
// advertisements; and assembly once every part is in. A refused part or update must leave the
// resource as it was, and a completed assembly must give back the sender's data.
#include <cstdlib>

#include "core/src/msgpack.hpp"
#include "fuzz/resource_fixture.hpp"
#include "fuzz/script_reader.hpp"

using namespace vorlane_core;
using namespace vorlane_core::fuzzing;

namespace {
const ResourceFixture& incoming_fixture() {
    static const ResourceFixture f(80 * 464 - 100);
    return f;
}

Bytes real_update(const OutgoingResource& s, std::uint64_t g) {
    Bytes hashes;
    for (std::uint64_t i = g * 74; i < std::min<std::uint64_t>(s.num_parts, g * 74 + 74); ++i)
        hashes.insert(hashes.end(), s.map_hashes[i].begin(), s.map_hashes[i].end());
    return build_hashmap_update(s.hash, g, hashes);
}

void check_heights(const IncomingResource& r) {
    if (r.hashmap_height > r.num_parts || r.parts_present > r.num_parts ||
        r.consecutive_height > r.num_parts)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ResourceFixture& f = incoming_fixture();
    IncomingResource r = f.receiver;
    ScriptReader in{ByteView(data, size)};
    std::uint64_t now = 1000;
    for (int step = 0; step < 512 && in.more(); ++step) {
        const std::uint8_t op = in.byte();
        now += in.byte();
        const IncomingResource before = r;
        switch (op % 8) {
            case 0: {  // raw part
                auto out = r.receive_part(in.take(in.byte() | in.byte() << 8), now);
                if (out.kind == PartOutcome::Kind::Rejected && r != before) std::abort();
                break;
            }
            case 1:
            case 2: {  // real part, anywhere (1) or within reach of the window (2), maybe damaged
                const std::uint64_t pick = in.byte() | in.byte() << 8;
                const std::uint64_t idx =
                    op % 8 == 1 ? pick % f.sender.num_parts
                                : std::min<std::uint64_t>(
                                      r.consecutive_height + pick % (r.window.window + 4),
                                      f.sender.num_parts - 1);
                Bytes part = to_bytes(f.sender.part(static_cast<std::uint32_t>(idx)));
                if (op & 0x80) part[in.byte() % part.size()] ^= in.byte() | 1;
                auto out = r.receive_part(part, now);
                if (out.kind == PartOutcome::Kind::Rejected && r != before) std::abort();
                break;
            }
            case 3: {  // raw update, usually behind the right hash
                Bytes payload = op & 0x80 ? Bytes{} : Bytes(r.hash.begin(), r.hash.end());
                auto raw = in.take(in.byte());
                payload.insert(payload.end(), raw.begin(), raw.end());
                auto out = r.handle_hashmap_update(now, payload);
                if (!out && r != before) std::abort();
                break;
            }
            case 4: {  // real update, maybe damaged or cut
                Bytes payload = real_update(f.sender, in.byte() % 4);
                if (op & 0x80) payload[in.byte() % payload.size()] ^= in.byte() | 1;
                if (op & 0x40) payload.resize(in.byte() % payload.size());
                auto out = r.handle_hashmap_update(now, payload);
                if (!out && r != before) std::abort();
                break;
            }
            case 5: {
                auto a = r.poll_timeout(now + in.byte() * 1000u, 1 + in.byte() * 4u, in.byte(),
                                        in.byte());
                if (a.kind == ResourceTimeoutAction::Kind::QueryProof) std::abort();
                break;
            }
            case 6:
                (void)r.request_again(op & 0x80 ? Hash32{} : f.sender.hash, now);
                break;
            case 7:
                if (r.state == ResourceState::Assembling) {
                    auto out = r.assemble(f.link);
                    if (out && out->data != f.data) std::abort();
                    if (out && !r.proof_payload()) std::abort();
                }
                break;
        }
        check_heights(r);
    }
    return 0;
}
