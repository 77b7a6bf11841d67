// Who is at the other end of a connection to one of the shared instance's sockets. Any local
// program may connect to either; the node's own user (or root) is told apart so that other
// users can never take all of a socket's places.
#pragma once

#include <sys/types.h>

#include <optional>

namespace vorlane_std::shared_instance {

// The user at the other end of the connected Unix socket `fd` as the kernel saw it connect;
// none when it can't be read.
std::optional<uid_t> peer_uid(int fd);

// The node's own user, or root: who may read the node's key anyway.
bool is_owner(std::optional<uid_t> uid);

}  // namespace vorlane_std::shared_instance
