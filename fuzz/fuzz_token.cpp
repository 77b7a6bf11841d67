// Token::decrypt of arbitrary tokens under a key taken from the input, plus a round trip of
// the rest of the input: encrypt must always decrypt back, and the stream form must agree.
#include <array>
#include <cstdlib>

#include "core/src/crypto/token.hpp"

using namespace vorlane_core;
using namespace vorlane_core::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 64> key{};
    std::array<std::uint8_t, 16> iv{};
    ByteView in(data, size);
    std::size_t k = std::min<std::size_t>(in.size(), 64);
    std::copy_n(in.begin(), k, key.begin());
    in = in.subspan(k);
    (void)Token::decrypt(key, in);

    Bytes out(token_length(in.size()));
    auto n = Token::encrypt(key, iv, in, out);
    if (!n || *n != out.size()) std::abort();
    auto back = Token::decrypt(key, out);
    if (!back || *back != Bytes(in.begin(), in.end())) std::abort();

    ChunkedBuffer sink(1 + size % 97);
    auto stream = TokenStream::create(key, iv, sink);
    std::size_t step = 1 + size % 23;
    for (std::size_t at = 0; at < in.size(); at += step)
        stream->write(in.subspan(at, std::min(step, in.size() - at)));
    stream->finish();
    if (sink.concatenated() != out) std::abort();
    return 0;
}
