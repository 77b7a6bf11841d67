#include "core/src/resource/bz2.hpp"

#include <algorithm>
#include <limits>

#include <bzlib.h>

namespace vorlane_core {

namespace {
// Output may reach the first buffer times this.
constexpr std::uint64_t kMaxGrowth = 8;
constexpr std::uint64_t kLibraryMax = std::numeric_limits<unsigned int>::max();

char* as_chars(const std::uint8_t* p) {
    // The library's prototypes lack const; it only reads its input.
    return reinterpret_cast<char*>(const_cast<std::uint8_t*>(p));
}
}  // namespace

std::expected<Bytes, ResourceError> bz2_compress(ByteView data) {
    const std::uint64_t n = data.size();
    const std::uint64_t cap = n + n / 100 + 601;
    if (cap > kLibraryMax) return std::unexpected(ResourceErrorKind::CompressionFailed);
    Bytes out(cap);
    auto out_len = static_cast<unsigned int>(cap);
    // The library refuses a null source even for 0 bytes, and an empty view may carry one.
    static constexpr std::uint8_t kNothing = 0;
    const std::uint8_t* src = data.empty() ? &kNothing : data.data();
    int rc = BZ2_bzBuffToBuffCompress(as_chars(out.data()), &out_len, as_chars(src),
                                      static_cast<unsigned int>(n), 9, 0, 0);
    if (rc != BZ_OK) return std::unexpected(ResourceErrorKind::CompressionFailed);
    out.resize(out_len);
    return out;
}

std::uint64_t bz2_first_buffer_len(std::uint64_t data_size) {
    std::uint64_t c = std::min(data_size, kMaxSegmentPlain);
    return std::max<std::uint64_t>(c + c / 10, 1024);
}

// One stream decoded through the incremental interface, growing the output buffer along the
// ladder first, 2×, 4×, 8× instead of starting over at each size: the outcome is that of a
// one-shot decode retried with each buffer, without decoding the same bytes up to four times.
std::expected<Bytes, ResourceError> bz2_decompress(ByteView data, std::uint64_t data_size,
                                                   std::uint64_t max_output) {
    const auto failed = std::unexpected(ResourceError(ResourceErrorKind::DecompressionFailed));
    if (data.size() > kLibraryMax) return failed;
    const std::uint64_t first = bz2_first_buffer_len(data_size);
    // The most output taken; the buffer reaches one byte past it, so a stream that would give
    // more shows itself by filling that byte.
    const std::uint64_t most = std::min(first * kMaxGrowth, max_output);

    bz_stream strm{};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return failed;
    strm.next_in = as_chars(data.data());
    strm.avail_in = static_cast<unsigned int>(data.size());

    Bytes out(std::min(first, most + 1));
    std::size_t produced = 0;
    int rc = BZ_OK;
    for (;;) {
        strm.next_out = as_chars(out.data() + produced);
        strm.avail_out = static_cast<unsigned int>(out.size() - produced);
        rc = BZ2_bzDecompress(&strm);
        produced = out.size() - strm.avail_out;
        if (rc != BZ_OK) break;
        if (strm.avail_out > 0) {
            // Input used up before the end of the stream.
            rc = BZ_UNEXPECTED_EOF;
            break;
        }
        if (out.size() > most) {
            rc = BZ_OUTBUFF_FULL;
            break;
        }
        out.resize(std::min<std::uint64_t>(out.size() * 2, most + 1));
    }
    BZ2_bzDecompressEnd(&strm);
    if (rc != BZ_STREAM_END || produced > most) return failed;
    out.resize(produced);
    return out;
}

}  // namespace vorlane_core
