/*
 * Reads the connecting user of a Unix socket from the kernel's SO_PEERCRED record and compares it
 * with the effective uid or root.
 */
#include "std/src/shared_instance/peer_credentials.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace vorlane_std::shared_instance {

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

// A uid that could not be read never counts as the owner.
bool is_owner(std::optional<uid_t> uid) {
    return uid && (*uid == ::geteuid() || *uid == 0);
}

}  // namespace vorlane_std::shared_instance
