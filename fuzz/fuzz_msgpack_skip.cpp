// The value skipper against a plain iterative reference that measures how deeply a value
// nests. Input: a depth budget, a count of one-element containers to wrap the rest in (so
// deep nesting is reached at once), then the value bytes.
#include <cstdlib>
#include <vector>

#include "core/src/msgpack.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vorlane_core;
using namespace vorlane_core::msgpack;

using fuzz::check;

namespace {

std::uint64_t be(ByteView in, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = (v << 8) | in[at + i];
    return v;
}

struct Reference {
    bool ok = false;
    std::size_t end = 0;
    std::size_t levels = 0;  // the deepest container nesting, the outermost counting 1
};

// Walks one value with an explicit stack of element counts still owed per open container.
Reference reference_skip(ByteView in, std::size_t pos) {
    Reference r;
    std::vector<std::uint64_t> owed;
    do {
        if (!owed.empty()) --owed.back();
        if (pos >= in.size()) return r;
        const std::uint8_t t = in[pos++];
        std::uint64_t payload = 0;
        std::uint64_t elements = 0;
        bool container = false;
        auto length = [&](std::size_t n) {
            if (in.size() - pos < n) return false;
            payload = be(in, pos, n);
            pos += n;
            return true;
        };
        if (t < 0x80 || t >= 0xE0 || t == 0xC0 || t == 0xC2 || t == 0xC3) {
        } else if (t < 0x90) {
            container = true;
            elements = 2 * (t - 0x80u);
        } else if (t < 0xA0) {
            container = true;
            elements = t - 0x90u;
        } else if (t < 0xC0) {
            payload = t - 0xA0u;
        } else if (t == 0xC1) {
            return r;
        } else if (t == 0xC4 || t == 0xD9) {
            if (!length(1)) return r;
        } else if (t == 0xC5 || t == 0xDA) {
            if (!length(2)) return r;
        } else if (t == 0xC6 || t == 0xDB) {
            if (!length(4)) return r;
        } else if (t >= 0xC7 && t <= 0xC9) {
            if (!length(t == 0xC7 ? 1 : t == 0xC8 ? 2 : 4)) return r;
            payload += 1;
        } else if (t >= 0xCA && t <= 0xD3) {
            static constexpr std::uint8_t kSizes[] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
            payload = kSizes[t - 0xCA];
        } else if (t >= 0xD4 && t <= 0xD8) {
            payload = 1 + (1u << (t - 0xD4));
        } else {  // 0xDC-0xDF
            container = true;
            if (!length(t == 0xDC || t == 0xDE ? 2 : 4)) return r;
            elements = t >= 0xDE ? 2 * payload : payload;
            payload = 0;
        }
        if (in.size() - pos < payload) return r;
        pos += payload;
        if (container) {
            owed.push_back(elements);
            r.levels = std::max(r.levels, owed.size());
        }
        while (!owed.empty() && owed.back() == 0)
            owed.pop_back();
    } while (!owed.empty());
    r.ok = true;
    r.end = pos;
    return r;
}

void compare(ByteView in, std::size_t start, std::uint32_t depth) {
    const Reference ref = reference_skip(in, start);
    std::size_t pos = start;
    auto r = skip_value(in, pos, depth);
    check(r.has_value() == (ref.ok && ref.levels <= depth));
    if (r) {
        check(pos == ref.end);
    } else {
        check(pos <= std::max(start, in.size()));
        if (ref.ok) check(r.error() == DecodeError::TooDeep);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint32_t budget = data[0] % 72;
    const std::size_t wraps = data[1] & 0x7F;
    const bool map = (data[1] & 0x80) != 0;

    Bytes buf;
    for (std::size_t i = 0; i < wraps; ++i) {
        if (map) {
            buf.push_back(0x81);  // one entry: a nil key, the next level as its value
            buf.push_back(0xC0);
        } else {
            buf.push_back(0x91);
        }
    }
    buf.insert(buf.end(), data + 2, data + size);
    ByteView in(buf);

    compare(in, 0, budget);
    compare(in, 0, kMaxDepth);
    // The unwrapped value, and the raw reader against the plain skipper.
    compare(in, buf.size() - (size - 2), budget);
    std::size_t a = 0, b = 0;
    auto raw = read_raw_value(in, a);
    auto skipped = skip_value(in, b, kMaxDepth);
    check(raw.has_value() == skipped.has_value() && a == b);
    if (raw) check(raw->data() == in.data() && raw->size() == a);
    return 0;
}
