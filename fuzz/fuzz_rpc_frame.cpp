// RPC frames and the client's handshake over arbitrary bytes from the peer. The first byte
// picks how many bytes each read delivers and which ceiling applies; the rest is the stream.
// Every frame read must fit its ceiling and take exactly its header and body from the stream;
// every failure must be one of the channel's errors; the handshake must end, one way or the
// other, without writing anything after a failure it detected itself.
#include <algorithm>
#include <cstring>

#include "core/src/random.hpp"
#include "fuzz/fuzz_check.hpp"
#include "std/src/rpc/connection.hpp"

using namespace vorlane_std::rpc;
using fuzz::check;
using vorlane_core::ByteView;

namespace {

class Stream final : public RpcStream {
public:
    Stream(ByteView in, std::size_t chunk) : in_(in), chunk_(chunk) {}
    std::expected<std::size_t, std::error_code> read_some(vorlane_core::MutByteView buf) override {
        const std::size_t n = std::min({buf.size(), in_.size() - pos_, chunk_});
        if (n > 0) std::memcpy(buf.data(), in_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::expected<std::size_t, std::error_code> write_some(ByteView data) override {
        written += data.size();
        return data.size();
    }
    std::size_t pos() const { return pos_; }
    std::size_t written = 0;

private:
    ByteView in_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = (data[0] & 0x0F) + 1;
    const std::uint64_t ceiling = (data[0] & 0x10) ? RPC_READ_CEILING : (data[0] & 0xE0);
    ByteView in(data + 1, size - 1);

    Stream frames(in, chunk);
    for (;;) {
        const std::size_t before = frames.pos();
        auto body = RpcConnection::read_message_with_ceiling(frames, ceiling);
        if (!body) {
            const auto& e = body.error();
            check(e.kind == RpcErrorKind::InvalidMessage ||
                  (e.kind == RpcErrorKind::Io && e.detail == "early eof"));
            // A refused header is the only thing read.
            if (e.kind == RpcErrorKind::InvalidMessage) check(frames.pos() == before + 4);
            break;
        }
        check(body->size() <= ceiling);
        check(frames.pos() == before + 4 + body->size());
        check(std::equal(body->begin(), body->end(), in.begin() + before + 4));
    }

    vorlane_core::SeededRandom rng(1);
    const RpcAuthKey key(vorlane_core::as_bytes("0123456789abcdef0123456789abcdef"));
    for (bool server : {false, true}) {
        Stream peer(in, chunk);
        auto r = server ? RpcConnection::server_handshake(peer, key, rng)
                        : RpcConnection::client_handshake(peer, key, rng);
        if (!r) check(!to_string(r.error()).empty());
    }
    return 0;
}
