// Short constructors for the values replies are made of, shared by the reply builders.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/bytes.hpp"
#include "std/src/rpc/value.hpp"

namespace vorlane_std::rpc::reply {

inline RpcValue S(std::string_view s) {
    return RpcValue::str(std::string(s));
}
inline RpcValue I(std::int64_t i) {
    return RpcValue::integer(i);
}
// The node's counters stay far below 2^63; one beyond it is reported wrapped, as a reader of
// a signed 64-bit field would see it.
inline RpcValue U(std::uint64_t u) {
    return RpcValue::integer(static_cast<std::int64_t>(u));
}
inline RpcValue F(double f) {
    return RpcValue::floating(f);
}
template <std::size_t N, class Tag>
RpcValue B(const vorlane_core::FixedBytes<N, Tag>& h) {
    return RpcValue::bytes(h.view());
}
template <std::size_t N>
RpcValue B(const std::array<std::uint8_t, N>& a) {
    return RpcValue::bytes(vorlane_core::ByteView(a.data(), N));
}

}  // namespace vorlane_std::rpc::reply
