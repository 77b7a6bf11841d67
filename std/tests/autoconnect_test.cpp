// The auto-connect pass on a fake driver and a wall clock the test sets: which records are
// attached and in what order, when connections are given up, the back-off of endpoints that
// never come up, and the records that are never connected.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "std/src/autoconnect/autoconnect.hpp"
#include "std/tests/log_capture.hpp"

namespace vorlane_std::autoconnect {
namespace {

using vorlane_core::log::Level;

DiscoveredInterface record(std::string name, std::string host, std::uint64_t port,
                           std::string type = "TCPServerInterface", bool transport = true) {
    DiscoveredInterface r;
    r.type = std::move(type);
    r.transport = transport;
    r.name = std::move(name);
    r.reachable_on = std::move(host);
    r.port = port;
    r.discovery_hash = endpoint_key(r.name, std::nullopt);
    return r;
}

// The driver as the pass sees it: interfaces it attached, which of them are online, and what
// the pass asked it to detach.
class FakeDriver final : public AutoconnectContext {
public:
    bool is_interface_online(InterfaceId id) override { return online.contains(id); }
    void queue_detach(InterfaceId id) override { detached.push_back(id); }
    std::optional<InterfaceId> attach_discovered_interface(const std::string& name,
                                                           const std::string& host,
                                                           std::uint16_t port,
                                                           const DiscoveredInterface&) override {
        // Setting `refuse` makes the attach fail before any id is spent or any attach is recorded,
        // so a test can check that a refused attach leaves nothing in the state.
        if (refuse) return std::nullopt;
        // Ids start at 100 and each attach takes a new one, even for a name seen before, so
        // `ids[name]` always holds the latest attach of that name.
        const InterfaceId id = next++;
        attached.push_back({name, fmt::format("{}:{}", host, port)});
        ids[name] = id;
        return id;
    }
    // Detaches, as the driver does after a pass.
    std::vector<InterfaceId> take_detached() { return std::exchange(detached, {}); }

    struct Attach {
        std::string name;
        std::string target;
        bool operator==(const Attach&) const = default;
    };
    std::set<InterfaceId> online;
    std::vector<InterfaceId> detached;
    std::vector<Attach> attached;
    std::map<std::string, InterfaceId> ids;
    InterfaceId next = 100;
    bool refuse = false;
};

// The delay is 12 s for 0 and 1 attempts and doubles from there (2 → 24, 5 → 192). From 6 attempts
// on it stays at the 300 s cap, because 384 would exceed it. `UINT32_MAX` checks that a huge count
// still gives the cap.
TEST(Autoconnect, BackoffDelayTable) {
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> table{
        {0, 12},  {1, 12},  {2, 24},   {3, 48},          {4, 96},
        {5, 192}, {6, 300}, {17, 300}, {UINT32_MAX, 300}};
    for (const auto& [attempts, delay] : table)
        EXPECT_EQ(autoconnect_backoff_delay(attempts), delay) << attempts;
}

// A record yields an endpoint only for a transport type that takes a host and port. The host must
// carry no whitespace, control characters or brackets, and the port must lie in 1..65535. A bare
// IPv6 address is accepted as the host.
TEST(Autoconnect, EndpointsOfRecords) {
    struct Case {
        DiscoveredInterface r;
        std::optional<std::pair<std::string, std::uint16_t>> want;
    };
    // Each of these starts from a valid record with a single field cleared, so the missing field
    // alone is why no endpoint is expected.
    auto no_port = record("a", "h.example", 1);
    no_port.port.reset();
    auto no_host = record("a", "h.example", 1);
    no_host.reachable_on.reset();
    const std::vector<Case> cases{
        {record("a", "h.example", 4242), std::pair<std::string, std::uint16_t>{"h.example", 4242}},
        {record("a", "2001:db8::1", 65535, "BackboneInterface"),
         std::pair<std::string, std::uint16_t>{"2001:db8::1", 65535}},
        {record("a", "h.example", 65536), std::nullopt},
        {record("a", "h.example", 0), std::nullopt},
        {record("a", "h.example", 4242, "UDPInterface"), std::nullopt},
        {record("a", "h.example", 4242, "I2PInterface"), std::nullopt},
        {record("a", "a b", 4242), std::nullopt},
        {record("a", "x\n[[y]]", 4242), std::nullopt},
        {record("a", "[2001:db8::1]", 4242), std::nullopt},
        {no_port, std::nullopt},
        {no_host, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(autoconnect_endpoint(c.r), c.want) << c.r.reachable_on.value_or("-");
    // A port given separately keys the same as the same text written as "host:port" with no port,
    // and a different port gives a different key.
    EXPECT_EQ(endpoint_key("h", 1), endpoint_key("h:1", std::nullopt));
    EXPECT_NE(endpoint_key("h", 1), endpoint_key("h", 2));
}

TEST(Autoconnect, LimitInLoadOrderAndTheThirdAfterADrop) {
    AutoconnectState state(2);
    FakeDriver d;
    std::vector<DiscoveredInterface> records{record("one", "a.example", 1),
                                             record("two", "b.example", 2),
                                             record("three", "c.example", 3)};
    // With a limit of 2, the first two records in load order are attached at t=1000 and "three"
    // waits for room.
    autoconnect_discovered(state, records, d, 1000);
    ASSERT_EQ(d.attached, (std::vector<FakeDriver::Attach>{{"autoconnect/one", "a.example:1"},
                                                           {"autoconnect/two", "b.example:2"}}));
    // "one" comes up; "two" never does and is given up at the first pass 12 s after it was
    // first seen down, and "three" takes its place in that pass.
    d.online.insert(d.ids["autoconnect/one"]);
    // At t=1001 "two" is first seen down, so its 12 s run from here: 1001 + 12 = 1013. At 1012.9
    // it is still kept, and at 1013 it is dropped.
    autoconnect_discovered(state, records, d, 1001);
    EXPECT_EQ(state.online_count, 1u);
    autoconnect_discovered(state, records, d, 1012.9);
    EXPECT_TRUE(d.take_detached().empty());
    autoconnect_discovered(state, records, d, 1013);
    EXPECT_EQ(d.take_detached(), std::vector<InterfaceId>{d.ids["autoconnect/two"]});
    ASSERT_EQ(d.attached.size(), 3u);
    EXPECT_EQ(d.attached[2].name, "autoconnect/three");
    // The entries left are "one" and "three": the dropped entry is removed, so the count stays
    // within the limit.
    EXPECT_EQ(state.entries.size(), 2u);
}

TEST(Autoconnect, RecordsNeverConnected) {
    // Warnings on the auto-connect target are captured, so the I2P warning can be counted over all
    // three passes.
    LogCapture log(std::string(kAutoconnectTarget), Level::Warn);
    AutoconnectState state(4);
    FakeDriver d;
    auto i2p = record("garlic", "x", 1, "I2PInterface");
    const std::vector<DiscoveredInterface> records{
        record("no-transport", "a.example", 1, "TCPServerInterface", false),
        record("bad-port", "a.example", 70000),
        record("bad-host", "a\rb", 1),
        i2p,
        record("udp", "a.example", 1, "UDPInterface"),
        // The same host and port under two names is one connection.
        record("first", "c.example", 9),
        record("second", "c.example", 9),
    };
    // Three passes show that the rejected records and the duplicate endpoint stay unattached on
    // later passes, not just on the first.
    for (int pass = 0; pass < 3; ++pass)
        autoconnect_discovered(state, records, d, 100 + pass);
    EXPECT_EQ(d.attached, (std::vector<FakeDriver::Attach>{{"autoconnect/first", "c.example:9"}}));
    // Reported once, not at every pass.
    EXPECT_EQ(log.count("discovery: auto-connecting discovered I2P interfaces is not yet "
                        "implemented"),
              1u);

    // The only record, without transport: never attached.
    AutoconnectState alone(1);
    FakeDriver d2;
    const std::vector<DiscoveredInterface> one{
        record("no-transport", "a.example", 1, "TCPServerInterface", false)};
    autoconnect_discovered(alone, one, d2, 100);
    EXPECT_TRUE(d2.attached.empty());

    // A state with no room does nothing at all.
    AutoconnectState none(0);
    // The same records include the valid "first", yet a limit of 0 attaches nothing. `d2` is still
    // empty from the previous case.
    autoconnect_discovered(none, records, d2, 100);
    EXPECT_TRUE(d2.attached.empty());
}

// Back-off is keyed by host and port, not by record name, which is why the key is built from
// "d.example" and 7.
TEST(Autoconnect, EndpointThatNeverComesUpBacksOff) {
    AutoconnectState state(1);
    FakeDriver d;
    const std::vector<DiscoveredInterface> records{record("down", "d.example", 7)};
    double now = 0;
    autoconnect_discovered(state, records, d, now);
    const EndpointKey key = endpoint_key("d.example", 7);
    // After each drop the endpoint waits 12, 24, 48, 96, 192, then 300 s, 300 s.
    for (std::uint64_t want : {12, 24, 48, 96, 192, 300, 300}) {
        const std::size_t before = d.attached.size();
        // Each round runs as follows. The entry is seen down at now+1 and dropped 12 s later at
        // now+13. The retry is due `want` seconds after the drop. In the first round the drop is
        // at 13 and the retry at 25: nothing is attached at 24.5, and a reattach happens at 25.
        autoconnect_discovered(state, records, d, now + 1);   // seen down
        autoconnect_discovered(state, records, d, now + 13);  // dropped
        ASSERT_EQ(d.take_detached().size(), 1u);
        ASSERT_TRUE(state.backoff.contains(key));
        now += 13;
        EXPECT_EQ(state.backoff[key].retry_at, now + static_cast<double>(want));
        autoconnect_discovered(state, records, d, now + static_cast<double>(want) - 0.5);
        EXPECT_EQ(d.attached.size(), before) << want;
        now += static_cast<double>(want);
        autoconnect_discovered(state, records, d, now);
        EXPECT_EQ(d.attached.size(), before + 1) << want;
    }
    // Coming up once forgets the back-off.
    d.online.insert(state.entries.at(0).handle);
    autoconnect_discovered(state, records, d, now + 1);
    EXPECT_TRUE(state.backoff.empty());
}

TEST(Autoconnect, OnceUpDroppedWithoutBackoffAndDeletedRecordDetached) {
    AutoconnectState state(1);
    FakeDriver d;
    std::vector<DiscoveredInterface> records{record("up", "u.example", 5)};
    autoconnect_discovered(state, records, d, 0);
    const InterfaceId first = d.ids["autoconnect/up"];
    d.online.insert(first);
    autoconnect_discovered(state, records, d, 1);
    d.online.erase(first);
    autoconnect_discovered(state, records, d, 2);
    // Down is first seen at t=2, so the drop comes at 2 + 12 = 14. Having been online once, the
    // endpoint gets no back-off.
    autoconnect_discovered(state, records, d, 14);
    EXPECT_EQ(d.take_detached(), std::vector<InterfaceId>{first});
    EXPECT_TRUE(state.backoff.empty());
    // Not again in the pass that dropped it; at the next one.
    EXPECT_EQ(d.attached.size(), 1u);
    // The reattach comes at the next pass, at t=15, not in the pass that dropped it.
    autoconnect_discovered(state, records, d, 15);
    ASSERT_EQ(d.attached.size(), 2u);

    // A back-off record goes with the record that announced the endpoint, and the entry with it.
    const InterfaceId second = d.ids["autoconnect/up"];
    // A back-off record is planted by hand for the endpoint. A pass with no records then detaches
    // the entry and erases the back-off, because the record that announced the endpoint is gone.
    state.backoff[endpoint_key("u.example", 5)] = {1000, 3};
    autoconnect_discovered(state, {}, d, 16);
    EXPECT_EQ(d.take_detached(), std::vector<InterfaceId>{second});
    EXPECT_TRUE(state.backoff.empty());
    EXPECT_TRUE(state.entries.empty());
}

TEST(Autoconnect, RefusedAttachLeavesNoTraceAndRemovedHandlesGo) {
    AutoconnectState state(2);
    FakeDriver d;
    d.refuse = true;
    const std::vector<DiscoveredInterface> records{record("a", "a.example", 1),
                                                   record("b", "b.example", 2)};
    autoconnect_discovered(state, records, d, 0);
    EXPECT_TRUE(state.entries.empty());
    EXPECT_TRUE(state.backoff.empty());
    d.refuse = false;
    autoconnect_discovered(state, records, d, 1);
    ASSERT_EQ(state.entries.size(), 2u);
    // Only the entry whose handle matches is removed; the entry for "b" stays.
    remove_interface_entries(state, d.ids["autoconnect/a"]);
    ASSERT_EQ(state.entries.size(), 1u);
    EXPECT_EQ(state.entries[0].handle, d.ids["autoconnect/b"]);
}

TEST(Autoconnect, BoundedKeySetForgetsTheOldest) {
    // The capacity is 3. Inserting 0..3 gives four new keys, so the fourth insert evicts key 0,
    // the oldest. Re-inserting 3 returns false and changes nothing.
    BoundedKeySet set(3);
    const auto key = [](std::uint8_t b) {
        Hash32 h{};
        h[0] = b;
        return h;
    };
    for (std::uint8_t b = 0; b < 4; ++b)
        EXPECT_TRUE(set.insert(key(b)));
    EXPECT_FALSE(set.insert(key(3)));
    EXPECT_EQ(set.size(), 3u);
    EXPECT_FALSE(set.contains(key(0)));
    // Key 0 is new again and goes in, evicting the oldest key still held, which is key 1.
    EXPECT_TRUE(set.insert(key(0)));
    EXPECT_FALSE(set.contains(key(1)));
}

TEST(Autoconnect, RemoteNameIsEscapedInTheInterfaceName) {
    AutoconnectState state(1);
    FakeDriver d;
    const std::vector<DiscoveredInterface> records{record("a\"b\nc", "a.example", 1)};
    autoconnect_discovered(state, records, d, 0);
    ASSERT_EQ(d.attached.size(), 1u);
    // In the interface name, the quote becomes a backslash and a quote, and the newline becomes
    // \x0a.
    EXPECT_EQ(d.attached[0].name, "autoconnect/a\\\"b\\x0ac");
}

}  // namespace
}  // namespace vorlane_std::autoconnect
