// bzip2 streams from the wire under an advertised size and an output bound: decompression
// fails cleanly or gives output within both eight times the first buffer and the bound. The
// bound is kept small (at most 64 KiB), as a node's is against the advertised size: runs stay
// short, so the fuzzer spends its time on the decoder's paths rather than on writing out
// megabytes of a stream it already knows.
#include <cstdlib>

#include "core/src/resource/bz2.hpp"

using namespace vorlane_core;

// The decoder allocates 3.6 MB of working memory per stream; kept in quarantine after each
// run, such blocks make every run cost milliseconds. Overflows are still caught by the red
// zones; only reuse-after-free detection of those blocks is given up.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=0";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    // The advertised size, spread over the whole range by the first three bytes.
    const std::uint64_t data_size = (std::uint64_t{data[0]} << 16 | data[1] << 8 | data[2]) * 97;
    const std::uint64_t max_output = std::uint64_t{data[3]} << 8 | data[4];
    ByteView stream(data + 5, size - 5);
    auto out = bz2_decompress(stream, data_size, max_output);
    if (!out) {
        if (out.error() != ResourceErrorKind::DecompressionFailed) std::abort();
        return 0;
    }
    if (out->size() > 8 * bz2_first_buffer_len(data_size) || out->size() > max_output) std::abort();
    return 0;
}
