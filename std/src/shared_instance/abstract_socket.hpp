// Unix stream sockets in the Linux abstract namespace, where a shared instance and its
// clients meet: no file exists for them, and they vanish with the process that holds them.
//
// An abstract address is the family, one zero byte, then the name's bytes with no terminator;
// the length handed to the system is the name's length plus 3. A name is bytes, not a C
// string: it may hold zero bytes of its own, and it must be shorter than the 108-byte path
// field (which also holds the leading zero).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "std/src/platform_io_error.hpp"

namespace vorlane_std::shared_instance {

inline constexpr std::size_t kSunPathLen = 108;
inline constexpr std::string_view kNameTooLong =
    "abstract socket name must be shorter than SUN_LEN";

// "gns/{instance}", the packet socket of a shared instance.
std::string packet_socket_name(std::string_view instance);
// "gns/{instance}/rpc", its RPC socket.
std::string rpc_socket_name(std::string_view instance);
// "@gns/{instance}": the packet socket as an operator sees it.
std::string shared_instance_socket_label(std::string_view instance);

// The address bytes handed to the system for the name: the family (host order), one zero
// byte, the name; their count is the address length. InvalidInput with `kNameTooLong` for a
// name of 108 bytes or more.
std::expected<std::string, PlatformIoError> abstract_address_bytes(std::string_view name);

// What a failed connection to the abstract name reports: the same kind, with a text for an
// operator. Nobody listening (not found, refused) names the daemons that serve the socket.
PlatformIoError describe_connect_error(std::string_view name, const PlatformIoError& e);

// A descriptor owned by the caller; closed when the holder goes.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
    OwnedFd& operator=(OwnedFd&& o) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A close-on-exec, non-blocking stream socket bound to the abstract name and listening with
// the largest backlog the system allows. InvalidInput with `kNameTooLong` for a name of 108
// bytes or more; the system's error (address in use, …) otherwise.
std::expected<OwnedFd, PlatformIoError> listen_abstract_unix_socket(std::string_view name);

// A close-on-exec stream socket connected to the abstract name, left blocking. The errors are
// the system's own (see describe_connect_error for an operator's text). A listener whose queue
// is full holds the call until it accepts.
std::expected<OwnedFd, PlatformIoError> connect_abstract_unix_socket_blocking(
    std::string_view name);

// The same, non-blocking from the start, so the call never waits: a listener whose queue is
// full (hung, or not ours) gives EAGAIN at once.
std::expected<OwnedFd, PlatformIoError> connect_abstract_unix_socket_nonblocking(
    std::string_view name);

}  // namespace vorlane_std::shared_instance
