// Naming and connecting the abstract sockets of a shared instance: the address bytes, the
// length limit, names with zero bytes, and the errors an operator reads.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <future>

#include <fmt/format.h>

#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/src/shared_instance/async_socket.hpp"
#include "std/tests/shared_instance_test_util.hpp"

namespace vorlane_std::shared_instance {
namespace {

using namespace test;

TEST(SharedInstanceSocket, DefaultInstanceNameAndAddress) {
    EXPECT_EQ(shared_instance_socket_label("default"), "@gns/default");
    EXPECT_EQ(packet_socket_name("default"), "gns/default");
    auto address = abstract_address_bytes(packet_socket_name("default"));
    ASSERT_TRUE(address.has_value());
    // Family, one zero byte, the 11 name bytes and no terminator.
    ASSERT_EQ(address->size(), 14u);
    sa_family_t family = 0;
    std::memcpy(&family, address->data(), sizeof family);
    EXPECT_EQ(family, AF_UNIX);
    EXPECT_EQ((*address)[2], '\0');
    EXPECT_EQ(address->substr(3), "gns/default");
}

// What the system records for a bound socket is exactly the name's bytes, zero bytes included:
// a name that holds a zero is not cut there, and its prefix is a different name.
TEST(SharedInstanceSocket, NamesAreBytesNotCStrings) {
    IoThread io;
    std::string name = fmt::format("{}@", 3);
    name.push_back('\0');
    name += packet_socket_name(random_instance());
    auto listener = listen_abstract_acceptor(io.executor(), name);
    ASSERT_TRUE(listener.has_value());
    sockaddr_un bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(listener->native_handle(), reinterpret_cast<sockaddr*>(&bound), &len),
              0);
    EXPECT_EQ(len, name.size() + 3);
    EXPECT_EQ(std::string(bound.sun_path + 1, name.size()), name);

    EXPECT_TRUE(connect_abstract_unix_socket(io.executor(), name).has_value());
    auto prefix = connect_abstract_unix_socket(io.executor(), "3@");
    ASSERT_FALSE(prefix.has_value());
    EXPECT_EQ(prefix.error().os_code, ECONNREFUSED);
}

TEST(SharedInstanceSocket, LengthLimit) {
    IoThread io;
    // "gns/" and 103 bytes: 107, the longest name there is room for.
    std::string instance = random_instance("len");
    instance.resize(103, 'x');
    const std::string longest = packet_socket_name(instance);
    ASSERT_EQ(longest.size(), 107u);
    auto listener = listen_abstract_acceptor(io.executor(), longest);
    ASSERT_TRUE(listener.has_value());
    auto stream = connect_abstract_unix_socket(io.executor(), longest);
    ASSERT_TRUE(stream.has_value()) << fmt::format("{}", stream.error());
    EXPECT_TRUE(stream->non_blocking());

    instance.push_back('y');
    const std::string too_long = packet_socket_name(instance);
    auto refused = connect_abstract_unix_socket(io.executor(), too_long);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, PlatformIoError::Kind::InvalidInput);
    EXPECT_EQ(refused.error().message, fmt::format("IPC socket \"{}\": {}", too_long,
                                                   "abstract socket name must be shorter than "
                                                   "SUN_LEN"));
    auto not_bound = listen_abstract_acceptor(io.executor(), too_long);
    ASSERT_FALSE(not_bound.has_value());
    EXPECT_EQ(not_bound.error().kind, PlatformIoError::Kind::InvalidInput);
}

TEST(SharedInstanceSocket, NobodyListeningNamesTheDaemons) {
    IoThread io;
    const std::string name = packet_socket_name(random_instance());
    auto refused = connect_abstract_unix_socket(io.executor(), name);
    ASSERT_FALSE(refused.has_value());
    // The kind stays the system's, so a caller can tell a missing instance from other failures.
    EXPECT_EQ(refused.error().kind, PlatformIoError::Kind::Os);
    EXPECT_EQ(refused.error().os_code, ECONNREFUSED);
    EXPECT_EQ(refused.error().message,
              fmt::format("no local Vorlane daemon reachable over IPC socket \"{}\": is tessad or "
                          "gnsd running?",
                          name));
    // Other failures keep the system's text after the socket's name.
    const auto other = describe_connect_error(name, PlatformIoError::from_errno(EACCES));
    EXPECT_EQ(other.os_code, EACCES);
    EXPECT_EQ(other.message,
              fmt::format("IPC socket \"{}\": {}", name, PlatformIoError::from_errno(EACCES)));
}

// A listener that never accepts and whose queue is full (a hung instance, or another program
// holding the name) must not hold the caller: the node's one thread makes this call, at start
// and on every reconnection attempt.
TEST(SharedInstanceSocket, FullQueueFailsAtOnce) {
    IoThread io;
    const std::string name = packet_socket_name(random_instance());
    const auto address = abstract_address_bytes(name);
    ASSERT_TRUE(address.has_value());
    OwnedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(address->data()),
                     static_cast<socklen_t>(address->size())),
              0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    auto queued = connect_abstract_unix_socket_blocking(name);  // a backlog of 0 holds one
    ASSERT_TRUE(queued.has_value());

    auto attempt = std::async(std::launch::async,
                              [&] { return connect_abstract_unix_socket(io.executor(), name); });
    const bool returned = attempt.wait_for(5s) == std::future_status::ready;
    listener = OwnedFd();  // releases a connect still waiting, so the test can end
    ASSERT_TRUE(returned);
    auto refused = attempt.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, PlatformIoError::Kind::Os);
    EXPECT_EQ(refused.error().os_code, EAGAIN);
    EXPECT_EQ(refused.error().message,
              fmt::format("IPC socket \"{}\": {}", name, PlatformIoError::from_errno(EAGAIN)));
}

}  // namespace
}  // namespace vorlane_std::shared_instance
