// Whole transfers between a sender and a receiver without a node: every size class, with and
// without metadata and compression, over a clean path and a lossy, repeating, reordering one.
#include <gtest/gtest.h>

#include "core/tests/resource_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// One transfer to run: data_len bytes of text or random bytes, metadata_len bytes of text
// metadata, whether to ask for compression, and the number of segments the transfer must come out
// as.
struct TransferCase {
    const char* name;
    std::size_t data_len;
    std::size_t metadata_len;  // SIZE_MAX: no metadata
    bool text;
    bool compress;
    std::uint32_t segments;
};

// A length no metadata can have; 0 cannot serve, since the last case sends metadata that is
// present but empty.
constexpr std::size_t kNoMetadata = SIZE_MAX;

// Data is drawn from the seed and metadata from seed + 1; after the loop carries both across, the
// segment count, both payloads and the compression count are checked.
void run_case(const TransferCase& c, Chaos chaos, std::uint64_t seed) {
    SCOPED_TRACE(c.name);
    Bytes data = c.text ? text_data(c.data_len, seed) : noise(c.data_len, seed);
    std::optional<Bytes> metadata;
    if (c.metadata_len != kNoMetadata) metadata = text_data(c.metadata_len, seed + 1);
    std::optional<ByteView> meta_view;
    // The view points into metadata, which must outlive the run below.
    if (metadata) meta_view = ByteView(*metadata);

    TransferLoop loop(chaos, seed);
    auto result = loop.run(data, meta_view, c.compress);
    EXPECT_EQ(result.segments, c.segments);
    EXPECT_TRUE(result.data == data) << "data changed on the way";
    // Optionals are compared, so absent metadata and present but empty metadata count as
    // different.
    EXPECT_EQ(result.metadata, metadata);
    // Text compresses (a one-byte last segment does not); random bytes never do.
    if (c.compress && c.text)
        EXPECT_GE(result.compressed, 1u);
    else
        EXPECT_EQ(result.compressed, 0u);
}

// In the million-byte cases the data length makes data, 100 bytes of metadata and 3 further bytes
// add up to the number in the name; one byte more moves the transfer from one segment to two.
const TransferCase kCases[] = {
    {"empty", 0, kNoMetadata, false, false, 1},
    {"one byte", 1, kNoMetadata, false, true, 1},
    {"74 parts", data_len_for_parts(74), kNoMetadata, false, false, 1},
    {"75 parts", data_len_for_parts(75), kNoMetadata, false, false, 1},
    {"225 parts", data_len_for_parts(225), kNoMetadata, false, true, 1},
    {"225 parts of text, compressed", data_len_for_parts(225), kNoMetadata, true, true, 1},
    {"1,048,575 with metadata", 1'048'575 - 3 - 100, 100, false, false, 1},
    {"1,048,575 text with metadata, compressed", 1'048'575 - 3 - 100, 100, true, true, 1},
    {"1,048,576 with metadata", 1'048'576 - 3 - 100, 100, false, false, 2},
    {"1,048,576 text with metadata, compressed", 1'048'576 - 3 - 100, 100, true, true, 2},
    {"empty metadata, no data", 0, 0, false, false, 1},
};

TEST(ResourceTransfer, EverySizeOverACleanPath) {
    std::uint64_t seed = 100;
    // Seeds run from 101, a fresh one per case.
    for (const auto& c : kCases)
        run_case(c, Chaos{}, ++seed);
}

TEST(ResourceTransfer, SurvivesLossRepeatsAndReordering) {
    const Chaos kChaos[] = {
        {0.1, 0, false},
        {0, 0.2, false},
        {0, 0, true},
        {0.05, 0.05, true},
    };
    std::uint64_t seed = 200;
    // Only the last mix has drop 0.05, so the two-segment cases below run under it alone.
    for (const auto& chaos : kChaos) {
        SCOPED_TRACE(testing::Message() << "drop " << chaos.drop << " dup " << chaos.duplicate
                                        << " reorder " << chaos.reorder);
        for (const auto& c : kCases) {
            // The two-segment cases once each, under the mildest mix, keep the suite quick.
            if (c.segments > 1 && chaos.drop != 0.05) continue;
            run_case(c, chaos, ++seed);
        }
    }
}

TEST(ResourceTransfer, EveryWindowPolicyFinishes) {
    for (std::uint8_t policy : {0, 1, 2}) {
        SCOPED_TRACE(int(policy));
        Bytes data = noise(data_len_for_parts(300), policy);
        // The third argument is the window policy; each of 0, 1 and 2 must carry 300 parts intact
        // under the mixed chaos.
        TransferLoop loop(Chaos{0.05, 0.05, true}, 300 + policy, policy);
        auto result = loop.run(data, std::nullopt, false);
        EXPECT_TRUE(result.data == data);
    }
}

}  // namespace
