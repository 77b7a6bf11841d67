// The pickle reader over arbitrary bytes. Whatever it accepts stays within its bounds, is
// written again as protocol 3, and (when it holds no set, which protocol 3 writes as a call the
// reader refuses) reads back to the same value.

#include "fuzz/fuzz_check.hpp"
#include "std/src/rpc/pickle.hpp"

using namespace vorlane_std::rpc;
using fuzz::check;
using vorlane_core::ByteView;

namespace {

// Values and data bytes in the tree, and whether it holds a set; the depth of containers.
struct Tally {
    std::uint64_t values = 0;
    std::uint64_t data = 0;
    std::uint32_t depth = 0;
    bool sets = false;
};

void tally(const RpcValue& v, std::uint32_t depth, Tally& t) {
    ++t.values;
    switch (v.kind()) {
        case RpcValueKind::Bytes:
            t.data += v.as_bytes()->size();
            return;
        case RpcValueKind::Str:
            t.data += v.as_str()->size();
            return;
        case RpcValueKind::BigInt:
            t.data += v.as_big_int()->magnitude.size();
            return;
        case RpcValueKind::Set:
        case RpcValueKind::FrozenSet:
            t.sets = true;
            break;
        default:
            break;
    }
    if (v.items() == nullptr && v.entries() == nullptr) return;
    t.depth = std::max(t.depth, depth + 1);
    if (v.items() != nullptr)
        for (const auto& item : *v.items())
            tally(item, depth + 1, t);
    if (v.entries() != nullptr)
        for (const auto& [key, value] : *v.entries()) {
            check(key.is_hashable());
            tally(key, depth + 1, t);
            tally(value, depth + 1, t);
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto v = read_pickle(ByteView(data, size));
    if (!v) {
        check(!v.error().text.empty());
        return 0;
    }
    Tally t;
    tally(*v, 0, t);
    // Set and dict building drops repeated keys, so the tree may hold fewer than were counted.
    check(t.values <= kPickleMaxValues);
    check(t.data <= kPickleMaxDataBytes);
    check(t.depth <= kPickleMaxDepth);

    auto written = write_pickle(*v);
    check(written.has_value());
    if (!t.sets) {
        auto back = read_pickle(*written);
        check(back.has_value() && *back == *v);
    }
    return 0;
}
