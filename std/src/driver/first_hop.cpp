// The first-hop timeout of a destination, asked of the shared instance over its RPC channel.
// The exchange has one deadline for all of it (connect, handshake, request, reply), so a shared
// instance that accepts the connection and then stalls costs the caller at most that long.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "std/src/driver/first_hop.hpp"
#include "std/src/driver/log_targets.hpp"
#include "std/src/driver/node.hpp"
#include "std/src/rpc/connection.hpp"
#include "std/src/rpc/handshake.hpp"
#include "std/src/rpc/value.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"

namespace vorlane_std::driver {

namespace {

using RpcClock = std::chrono::steady_clock;

// A non-blocking socket read and written only while the exchange's deadline has not passed.
class FirstHopRpcStream final : public rpc::RpcStream {
public:
    FirstHopRpcStream(int fd, RpcClock::time_point deadline)
        : fd_(fd), inner_(fd), deadline_(deadline) {}

    std::expected<std::size_t, std::error_code> read_some(vorlane_core::MutByteView buf) override {
        if (auto ready = wait(POLLIN); !ready) return std::unexpected(ready.error());
        return inner_.read_some(buf);
    }
    std::expected<std::size_t, std::error_code> write_some(vorlane_core::ByteView data) override {
        if (auto ready = wait(POLLOUT); !ready) return std::unexpected(ready.error());
        return inner_.write_some(data);
    }

    bool expired() const { return expired_; }

private:
    std::expected<void, std::error_code> wait(short events) {
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline_ - RpcClock::now());
            if (left.count() <= 0) {
                expired_ = true;
                return std::unexpected(std::make_error_code(std::errc::timed_out));
            }
            pollfd p{fd_, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n > 0) return {};
            if (n < 0 && errno != EINTR)
                return std::unexpected(std::error_code(errno, std::system_category()));
        }
    }

    int fd_;
    rpc::FdStream inner_;
    RpcClock::time_point deadline_;
    bool expired_ = false;
};

constexpr std::chrono::seconds kFirstHopRpcBound{5};
// The rate a relayed path is priced at when the shared instance does not say.
constexpr std::uint64_t kFallbackBitrate = 300;

std::expected<std::uint64_t, std::string> ask_first_hop_timeout(
    const vorlane_core::Identity& identity, std::string_view instance,
    const vorlane_core::DestinationHash& destination) {
    auto key = rpc::derive_rpc_authkey(identity);
    if (!key) return std::unexpected(fmt::format("no RPC authkey: {}", to_string(key.error())));
    const auto rpc_error = [](const std::string& text) {
        return fmt::format("shared-instance RPC error: {}", text);
    };
    const auto timed_out =
        fmt::format("shared-instance RPC did not complete within {} s", kFirstHopRpcBound.count());
    const auto deadline = RpcClock::now() + kFirstHopRpcBound;
    auto fd = shared_instance::connect_abstract_unix_socket_nonblocking(
        shared_instance::rpc_socket_name(instance));
    if (!fd) return std::unexpected(rpc_error(to_string(fd.error())));
    auto request =
        rpc::RpcValue::dict(
            {
                {rpc::RpcValue::str("get"), rpc::RpcValue::str("first_hop_timeout")},
                {rpc::RpcValue::str("destination_hash"), rpc::RpcValue::bytes(destination.view())},
            })
            .to_msgpack_bytes();
    if (!request) return std::unexpected(rpc_error(to_string(request.error())));
    FirstHopRpcStream stream(fd->get(), deadline);
    auto answer = rpc::RpcConnection::call(stream, *key, *request);
    if (!answer) {
        if (stream.expired()) return std::unexpected(timed_out);
        return std::unexpected(rpc_error(to_string(answer.error())));
    }
    double seconds = -1;
    if (const auto* f = answer->as_float())
        seconds = *f;
    else if (const auto* i = answer->as_int())
        seconds = static_cast<double>(*i);
    if (!std::isfinite(seconds) || seconds < 0 || seconds * 1000 >= 18446744073709551616.0)
        return std::unexpected(fmt::format("answer {} is not a duration", debug_string(*answer)));
    return static_cast<std::uint64_t>(seconds * 1000);
}

// The line saying the first hop is priced locally, and why the shared instance did not say.
void log_fallback(vorlane_core::log::Level level, const vorlane_core::DestinationHash& destination,
                  std::string_view instance, std::string_view why) {
    auto& target = vorlane_core::log::target(kDriverTarget);
    if (!target.enabled(level)) return;
    target.write(level, fmt::format("FIRST_HOP_TIMEOUT dest={} source=fallback "
                                    "reason=\"first_hop_timeout RPC to shared instance '{}' {}\" "
                                    "(the first hop is priced locally, a relayed path at {} bit/s)",
                                    destination.hex(), instance, why, kFallbackBitrate));
}

}  // namespace

std::optional<std::uint64_t> first_hop_timeout(
    const GaldenNode& node, const vorlane_core::DestinationHash& destination,
    const std::expected<vorlane_core::Identity, std::string>& instance_identity) {
    const auto& instance = node.connect_to_shared_instance;
    if (!instance) return std::nullopt;
    // A key the shared instance cannot accept makes an exchange that fails every time; without
    // its own key the caller prices the first hop itself, which is an ordinary case.
    if (!instance_identity) {
        log_fallback(vorlane_core::log::Level::Debug, destination, *instance,
                     "not asked: " + instance_identity.error());
        return std::nullopt;
    }
    auto ms = ask_first_hop_timeout(*instance_identity, *instance, destination);
    if (ms) {
        VORLANE_LOG(kDriverTarget, Debug,
                    "FIRST_HOP_TIMEOUT dest={} source=shared_instance first_hop_ms={}",
                    destination.hex(), *ms);
        return *ms;
    }
    log_fallback(vorlane_core::log::Level::Warn, destination, *instance, "failed: " + ms.error());
    return std::nullopt;
}

}  // namespace vorlane_std::driver
