/*
 * Builds Linux abstract-namespace Unix addresses and opens stream sockets on them, handing each
 * descriptor out as an OwnedFd that closes it on every early return. abstract_address turns a name
 * into the address struct and its used length, so the listening and connecting functions check the
 * name before any socket exists. stream_socket adds close-on-exec to whatever flags the caller
 * picks. The same file formats the socket names of an instance and the operator's text for a
 * failed connect.
 */
#include "std/src/shared_instance/abstract_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vorlane_std::shared_instance {

namespace {

// abstract_address depends on this to keep a copied name inside sun_path.
static_assert(sizeof(sockaddr_un{}.sun_path) == kSunPathLen);

struct AbstractAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
};

std::expected<AbstractAddress, PlatformIoError> abstract_address(std::string_view name) {
    // The leading zero byte takes one slot, so a 108-byte name would need 109; the length is
    // refused before any descriptor is opened.
    if (name.size() >= kSunPathLen)
        return std::unexpected(PlatformIoError::invalid_input(std::string(kNameTooLong)));
    AbstractAddress a;
    a.addr.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace. The name follows, zero bytes and all.
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    // Only the bytes in use are counted, not the whole struct: for "gns/a" on Linux this is 2 + 1
    // + 5 = 8. Counting the unused tail would make its zero bytes part of the name.
    a.len = static_cast<socklen_t>(sizeof(sa_family_t) + 1 + name.size());
    return a;
}

std::expected<OwnedFd, PlatformIoError> stream_socket(int flags) {
    // Close-on-exec is set when the socket is created, so no moment exists in which a forked child
    // could inherit it.
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
    if (!fd) return std::unexpected(PlatformIoError::from_errno(errno));
    return fd;
}

std::expected<OwnedFd, PlatformIoError> connect_stream(std::string_view name, int flags) {
    auto address = abstract_address(name);
    if (!address) return std::unexpected(address.error());
    auto fd = stream_socket(flags);
    if (!fd) return fd;
    int r;
    // The call is repeated while a signal interrupts it, and errno is read right after the loop.
    do {
        r = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len);
    } while (r != 0 && errno == EINTR);
    // The socket is closed by OwnedFd when this error returns.
    if (r != 0) return std::unexpected(PlatformIoError::from_errno(errno));
    return fd;
}

}  // namespace

std::string packet_socket_name(std::string_view instance) {
    return fmt::format("gns/{}", instance);
}

std::string rpc_socket_name(std::string_view instance) {
    return fmt::format("gns/{}/rpc", instance);
}

std::string shared_instance_socket_label(std::string_view instance) {
    return "@" + packet_socket_name(instance);
}

std::expected<std::string, PlatformIoError> abstract_address_bytes(std::string_view name) {
    auto address = abstract_address(name);
    if (!address) return std::unexpected(address.error());
    // The explicit length keeps the zero bytes, the leading one and any inside the name.
    return std::string(reinterpret_cast<const char*>(&address->addr), address->len);
}

PlatformIoError describe_connect_error(std::string_view name, const PlatformIoError& e) {
    PlatformIoError out = e;
    // Only these two system codes count as nobody listening; the kind and code of `e` carry over
    // unchanged.
    const bool nobody_listens =
        e.kind == PlatformIoError::Kind::Os && (e.os_code == ENOENT || e.os_code == ECONNREFUSED);
    out.message = nobody_listens ? fmt::format(
                                       "no local Vorlane daemon reachable over IPC socket \"{}\": "
                                       "is tessad or gnsd running?",
                                       name)
                                 : fmt::format("IPC socket \"{}\": {}", name, e.message);
    return out;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
    // Without this check a self-move would close the descriptor and then keep its closed number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<OwnedFd, PlatformIoError> listen_abstract_unix_socket(std::string_view name) {
    auto address = abstract_address(name);
    if (!address) return std::unexpected(address.error());
    auto fd = stream_socket(SOCK_NONBLOCK);
    if (!fd) return fd;
    // bind and listen share one error path; errno comes from whichever of them failed.
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) != 0 ||
        ::listen(fd->get(), SOMAXCONN) != 0)
        return std::unexpected(PlatformIoError::from_errno(errno));
    return fd;
}

std::expected<OwnedFd, PlatformIoError> connect_abstract_unix_socket_blocking(
    std::string_view name) {
    return connect_stream(name, 0);
}

std::expected<OwnedFd, PlatformIoError> connect_abstract_unix_socket_nonblocking(
    std::string_view name) {
    // A Unix stream connect completes or fails at once when it may not wait: it never reports
    // a connection still in progress.
    return connect_stream(name, SOCK_NONBLOCK);
}

}  // namespace vorlane_std::shared_instance
