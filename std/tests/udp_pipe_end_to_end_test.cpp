// Two drivers in this process joined by configured interfaces: UDPInterface sections on
// loopback, and PipeInterface sections whose children relay their standard streams over
// loopback datagrams. An announce crosses, and a link carries a request and its answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "std/src/driver/builder.hpp"
#include "std/tests/node_link_util.hpp"

namespace vorlane_std {
namespace {

namespace fs = std::filesystem;
using namespace vorlane_std::test;
using driver::GaldenNode;
using vorlane_core::Bytes;

constexpr auto kBound = std::chrono::milliseconds(20'000);

// A port that was free a moment ago.
std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A's destination is announced until B has a path to it (an interface may still be starting);
// B opens a link to it and gets an answer to one request over it.
void announce_and_link(GaldenNode& da, GaldenNode& db) {
    test::announce_and_link(da, db, "sink", Bytes{0xC4, 3, 'u', 'p', '!'}, kBound);
}

InterfaceConfig section(std::string name, std::string type) {
    InterfaceConfig c;
    c.name = std::move(name);
    c.type = std::move(type);
    return c;
}

TEST(UdpPipeEndToEnd, TwoNodesOverUdpSections) {
    TempDir tmp;
    const std::uint16_t pa = free_udp_port(), pb = free_udp_port();
    InterfaceConfig a = section("Link", "UDPInterface");
    a.listen_ip = "127.0.0.1";
    a.listen_port = pa;
    a.forward_ip = "127.0.0.1";
    a.forward_port = pb;
    InterfaceConfig b = a;
    b.listen_port = pb;
    b.forward_port = pa;
    GaldenNode da = node_with(fs::path(tmp / "a"), a);
    GaldenNode db = node_with(fs::path(tmp / "b"), b);
    ASSERT_TRUE(da.start().has_value());
    ASSERT_TRUE(db.start().has_value());
    announce_and_link(da, db);
    EXPECT_TRUE(db.stop().has_value());
    EXPECT_TRUE(da.stop().has_value());
}

// Each child copies its standard input to a datagram socket of its own and what that socket
// receives to its standard output; the two children's sockets send to each other.
constexpr std::string_view kRelay = R"(import os, socket, sys, threading
me, peer = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", me))
def down():
    while True:
        data, _ = s.recvfrom(65536)
        os.write(1, data)
threading.Thread(target=down, daemon=True).start()
while True:
    data = os.read(0, 65536)
    if not data:
        break
    try:
        s.sendto(data, ("127.0.0.1", peer))
    except OSError:
        pass
)";

TEST(UdpPipeEndToEnd, TwoNodesOverPipeSectionsWithRelayChildren) {
    TempDir tmp;
    const fs::path relay = fs::path(tmp / "relay.py");
    std::ofstream(relay) << kRelay;
    const std::uint16_t pa = free_udp_port(), pb = free_udp_port();
    InterfaceConfig a = section("Relay", "PipeInterface");
    a.command = fmt::format("python3 {} {} {}", relay.string(), pa, pb);
    a.respawn_delay = 0.2;
    InterfaceConfig b = a;
    b.command = fmt::format("python3 {} {} {}", relay.string(), pb, pa);
    GaldenNode da = node_with(fs::path(tmp / "a"), a);
    GaldenNode db = node_with(fs::path(tmp / "b"), b);
    ASSERT_TRUE(da.start().has_value());
    ASSERT_TRUE(db.start().has_value());
    announce_and_link(da, db);
    EXPECT_TRUE(db.stop().has_value());
    EXPECT_TRUE(da.stop().has_value());
}

}  // namespace
}  // namespace vorlane_std
