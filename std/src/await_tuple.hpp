// The completion token of awaited operations whose error comes back beside the result instead
// of being thrown: a closed socket or a cancelled timer is an answer there, not a failure.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace vorlane_std {

inline constexpr auto kAwaitTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace vorlane_std
