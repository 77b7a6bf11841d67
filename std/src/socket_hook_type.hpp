// The socket hook on its own, without Asio, for the records that carry it (the node handle,
// its builder, the interfaces' build context). The connect operation is in socket_hook.hpp.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>

namespace vorlane_std::socket_hook {

// Called with each new outgoing TCP socket's descriptor and the address it is about to
// connect to, before it connects: the embedding application's chance to set options on it.
// It cannot refuse the connection. Shared, and called from whichever thread connects.
using HookFn = std::function<void(int fd, const ::sockaddr* address, ::socklen_t length)>;
// Null when no hook is installed.
using SocketHook = std::shared_ptr<const HookFn>;

}  // namespace vorlane_std::socket_hook
