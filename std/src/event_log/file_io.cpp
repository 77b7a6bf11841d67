#include "std/src/event_log/file_io.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vorlane_std {

int open_for_append(const std::string& path) {
    // Both files hold peer and destination hashes: they are the owner's alone. A symbolic link
    // planted at the path would have the node append to a file of someone else's choosing.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void write_all(int fd, std::string_view first, std::string_view second) {
    while (!first.empty() || !second.empty()) {
        iovec parts[2];
        int n = 0;
        for (std::string_view part : {first, second})
            if (!part.empty()) parts[n++] = {const_cast<char*>(part.data()), part.size()};
        const ssize_t wrote = ::writev(fd, parts, n);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto left = static_cast<std::size_t>(wrote);
        const std::size_t from_first = std::min(left, first.size());
        first.remove_prefix(from_first);
        second.remove_prefix(std::min(left - from_first, second.size()));
    }
}

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

}  // namespace vorlane_std
