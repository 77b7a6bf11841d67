/*
 * Tests PrefixedSource, which serves a fixed prefix and then an inner ResourceSource as one
 * stream. Each test wraps a FakeSource that counts its calls and can be made to fail. drain reads
 * until a zero-length read and returns every read size along with the joined bytes, so the tests
 * check both the content and how the reads are split. The cases check that no read mixes prefix
 * and inner bytes, that an empty buffer never reaches the inner source, that rewind restarts at
 * prefix byte zero and rewinds the inner, that inner errors pass through, and that total_len asks
 * the inner on each call.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/src/resource/prefixed_source.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;

namespace {

// An inner source over fixed bytes that hands out at most `chunk` bytes per read and records
// every call, with switchable failures.
class FakeSource final : public ResourceSource {
public:
    // Each read returns at most `chunk` bytes, so a small chunk shows whether the wrapper passes
    // short inner reads through as they come.
    FakeSource(Bytes data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}

    // Reports the data size plus extra_len, so a test can change the reported length without
    // changing the bytes that are read.
    std::uint64_t total_len() override {
        ++len_calls;
        return data_.size() + extra_len;
    }
    // A failing rewind returns before resetting the offset, so the next read continues where the
    // last one stopped.
    std::expected<void, ResourceSourceError> rewind() override {
        ++rewinds;
        if (fail_rewind) return std::unexpected(ResourceSourceError::Unavailable);
        at_ = 0;
        return {};
    }
    // Returns the smallest of the buffer size, the chunk and the bytes remaining, which is 0 at
    // the end. A failing read returns before copying and leaves the offset unchanged.
    std::expected<std::size_t, ResourceSourceError> read(MutByteView buf) override {
        ++reads;
        if (fail_read) return std::unexpected(ResourceSourceError::LengthChanged);
        std::size_t n = std::min({buf.size(), chunk_, data_.size() - at_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
        at_ += n;
        return n;
    }

    // Call counters that the tests compare with the expected number of inner reads, rewinds and
    // length queries.
    int len_calls = 0, rewinds = 0, reads = 0;
    std::uint64_t extra_len = 0;
    bool fail_rewind = false, fail_read = false;

private:
    Bytes data_;
    std::size_t chunk_;
    std::size_t at_ = 0;
};

// Bytes from, from+1, and so on, wrapping modulo 256, so each position can be told apart in a
// mismatch.
Bytes numbered(std::size_t n, std::uint8_t from) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// The 19-byte prefix of a streamed response: array of two, bin 16, the request id.
Bytes response_prefix() {
    return concat({Bytes{0x92, 0xC4, 0x10}, numbered(16, 0xA0)});
}

// Read sizes until a read returns 0, and the bytes read.
std::pair<std::vector<std::size_t>, Bytes> drain(ResourceSource& s, std::size_t buf_len) {
    std::vector<std::size_t> sizes;
    Bytes all;
    Bytes buf(buf_len);
    // The guard caps the loop at 1000 reads, so a source that never returns 0 fails the test
    // instead of hanging. The final 0 is kept in the sizes.
    for (int guard = 0; guard < 1000; ++guard) {
        auto n = s.read(buf);
        // An error is reported and ends the loop, and the function returns what was read up to
        // that point.
        EXPECT_TRUE(n);
        if (!n) break;
        sizes.push_back(*n);
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        if (*n == 0) break;
    }
    return {sizes, all};
}

TEST(PrefixedSource, ServesPrefixThenInnerNeverBothInOneRead) {
    struct Case {
        const char* name;
        Bytes prefix;
        std::size_t inner_len, chunk, buf;
        std::vector<std::size_t> sizes;
    };
    // In the first case the 19-byte prefix goes out as 16 and then 3, even though the buffer could
    // take 13 more. The 40 inner bytes follow as 16, 16 and 8, then 0. In the second case the
    // 30-byte chunk, not the 64-byte buffer, limits each inner read.
    const std::vector<Case> cases = {
        {"19-byte prefix, 16-byte buffer", response_prefix(), 40, 64, 16, {16, 3, 16, 16, 8, 0}},
        {"19-byte prefix, 64-byte buffer", response_prefix(), 100, 30, 64, {19, 30, 30, 30, 10, 0}},
        {"empty prefix", {}, 10, 64, 16, {10, 0}},
        {"empty inner", response_prefix(), 0, 64, 64, {19, 0}},
        {"both empty", {}, 0, 64, 8, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource inner(numbered(c.inner_len, 1), c.chunk);
        PrefixedSource s(c.prefix, inner);
        EXPECT_EQ(s.total_len(), c.prefix.size() + c.inner_len);
        auto [sizes, all] = drain(s, c.buf);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(all, concat({c.prefix, numbered(c.inner_len, 1)}));
        // After the inner data, position still equals the prefix length, so it counts only the
        // prefix bytes served.
        EXPECT_EQ(s.position(), c.prefix.size());
        // Inner reads begin only once the prefix is out.
        std::size_t prefix_reads = (c.prefix.size() + c.buf - 1) / c.buf;
        // Ceiling division gives the number of reads the prefix takes: 2 for 19 bytes through a
        // 16-byte buffer, and 0 for an empty prefix. All remaining reads, including the final 0,
        // must be inner reads.
        EXPECT_EQ(static_cast<std::size_t>(inner.reads), c.sizes.size() - prefix_reads);
    }
}

TEST(PrefixedSource, EmptyBufferReadsNothingAnywhere) {
    FakeSource inner(numbered(5, 1), 64);
    PrefixedSource s(response_prefix(), inner);
    Bytes buf(4);
    // The 19-byte prefix at 4 bytes per read takes 5 of the 8 steps. Steps 6 to 8 read 4, 1 and 0
    // inner bytes, giving 3 inner reads, while the 8 empty reads add none.
    for (int step = 0; step < 8; ++step) {
        auto pos = s.position();
        EXPECT_EQ(s.read(MutByteView()), 0u);
        EXPECT_EQ(s.position(), pos);
        ASSERT_TRUE(s.read(buf));
    }
    EXPECT_EQ(inner.reads, 3) << "only the non-empty reads past the prefix reach the inner";
}

TEST(PrefixedSource, RewindStartsOverFromPrefixByteZero) {
    // With 4-byte reads the prefix takes 5 reads, so one read stops inside the prefix and six
    // reads end after 4 inner bytes.
    for (std::size_t reads_before : {1u, 6u}) {  // inside the prefix, inside the inner data
        SCOPED_TRACE(reads_before);
        FakeSource inner(numbered(50, 1), 7);
        PrefixedSource s(response_prefix(), inner);
        auto first = drain(s, 4).second;
        ASSERT_TRUE(s.rewind());
        Bytes buf(4);
        for (std::size_t i = 0; i < reads_before; ++i)
            ASSERT_TRUE(s.read(buf));
        ASSERT_TRUE(s.rewind());
        EXPECT_EQ(s.position(), 0u);
        EXPECT_EQ(drain(s, 4).second, first) << "two passes give the same bytes";
        // Both explicit rewinds reach the inner, even after a pass that never read from it.
        EXPECT_EQ(inner.rewinds, 2);
    }
}

TEST(PrefixedSource, EmptyPrefixOnlyRewindsTheInner) {
    FakeSource inner(numbered(10, 1), 64);
    PrefixedSource s({}, inner);
    drain(s, 16);
    ASSERT_TRUE(s.rewind());
    EXPECT_EQ(inner.rewinds, 1);
    EXPECT_EQ(drain(s, 16).second, numbered(10, 1));
}

TEST(PrefixedSource, InnerErrorsPassThrough) {
    FakeSource inner(numbered(10, 1), 64);
    PrefixedSource s(response_prefix(), inner);
    drain(s, 8);
    inner.fail_rewind = true;
    auto r = s.rewind();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ResourceSourceError::Unavailable);
    EXPECT_EQ(s.position(), 0u) << "position is reset even when the inner rewind fails";

    Bytes buf(64);
    // The failed rewind still reset the prefix, so the whole 19-byte prefix comes back in one
    // read.
    ASSERT_EQ(s.read(buf), 19u);
    inner.fail_read = true;
    auto n = s.read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), ResourceSourceError::LengthChanged);
    EXPECT_EQ(s.position(), 19u);
    // The fake's failed rewind left its offset at the end, so the retried inner read returns 0.
    inner.fail_read = false;
    EXPECT_EQ(s.read(buf), 0u) << "the next read asks the inner source again";
}

TEST(PrefixedSource, TotalLengthFollowsTheInnerAtOnce) {
    FakeSource inner(numbered(10, 1), 64);
    PrefixedSource s(response_prefix(), inner);
    EXPECT_EQ(s.total_len(), 29u);
    inner.extra_len = 5;
    EXPECT_EQ(s.total_len(), 34u);
    // Two queries reach the inner twice, so the wrapper keeps no cached length.
    EXPECT_EQ(inner.len_calls, 2);
}

}  // namespace
