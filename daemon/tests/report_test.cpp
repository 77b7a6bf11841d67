// The status and peers report and its formatters.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "daemon/src/report.hpp"

namespace pelmard {
namespace {

TEST(ReportFormatters, SizesRatesDurationsAndDecimals) {
    // Each row checks one value through both format_size and format_rate. The units step by 1000,
    // not 1024, so 999 stays "999 B" and 1000 becomes "1.00 KB". Past zetta, the expected strings
    // drop the space, as in "1.00YB", and a negative value keeps its sign.
    const struct {
        double bytes;
        std::string size;
        std::string rate;
    } sizes[] = {
        {0, "0 B", "0 bps"},
        {512, "512 B", "512 bps"},
        {999, "999 B", "999 bps"},
        {1000, "1.00 KB", "1.00 Kbps"},
        {1500, "1.50 KB", "1.50 Kbps"},
        {1500000, "1.50 MB", "1.50 Mbps"},
        {2e9, "2.00 GB", "2.00 Gbps"},
        {1e21, "1.00 ZB", "1.00 Zbps"},
        {1e24, "1.00YB", "1.00Ybps"},
        {-1500, "-1.50 KB", "-1.50 Kbps"},
    };
    for (const auto& s : sizes) {
        // Streaming the byte count into the failure message names the row that failed.
        EXPECT_EQ(format_size(s.bytes), s.size) << s.bytes;
        EXPECT_EQ(format_rate(s.bytes), s.rate) << s.bytes;
    }
    // Seconds print with one decimal and the units join with commas and "and", so 3661 is 1h + 1m
    // + 1.0s. A whole hour prints as "1h" alone, and 0 or 0.001 prints as "0s".
    const struct {
        double seconds;
        std::string text;
    } durations[] = {
        {0, "0s"},
        {59, "59.0s"},
        {3600, "1h"},
        {3661, "1h, 1m and 1.0s"},
        {90061.5, "1d, 1h, 1m and 1.5s"},
        {125, "2m and 5.0s"},
        {93784.5, "1d, 2h, 3m and 4.5s"},
        {-61, "-1m and 1.0s"},
        {0.001, "0s"},
    };
    for (const auto& d : durations)
        EXPECT_EQ(format_duration(d.seconds), d.text) << d.seconds;
    // decimal_form always keeps at least one fractional digit and never uses an exponent, even for
    // 1e16.
    EXPECT_EQ(decimal_form(50), "50.0");
    EXPECT_EQ(decimal_form(33.33), "33.33");
    EXPECT_EQ(decimal_form(1e16), "10000000000000000.0");
    EXPECT_EQ(decimal_form(0.0001), "0.0001");
    // pretty_hex gives lowercase hex between angle brackets, and an empty buffer gives "<>".
    EXPECT_EQ(pretty_hex(vorlane_core::Bytes{0x00, 0xab, 0x7f}), "<00ab7f>");
    EXPECT_EQ(pretty_hex(vorlane_core::Bytes{}), "<>");
    // The count is in UTF-8 characters, so the two-byte é counts as one. A count past the end
    // returns the whole string.
    EXPECT_EQ(take_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
    EXPECT_EQ(take_chars("ab", 5), "ab");
    // ESC, BEL, DEL and the two-byte C1 character c2 9b each become a \x escape; the C1 one prints
    // as \x9b. The printable é passes through unchanged.
    EXPECT_EQ(escape_control_chars("a\x1b[31mb\x07\x7f\xc2\x9b\xc3\xa9"),
              "a\\x1b[31mb\\x07\\x7f\\x9b\xc3\xa9");
}

// Every expected string below is derived from these stats with now at 10000.
vorlane_umbel::NodeStats golden() {
    vorlane_umbel::NodeStats s;
    s.destination_hash.bytes.fill(0xab);
    s.uptime = 3661;
    s.propagation_limit = 256;
    s.sync_limit = 10240;
    s.target_stamp_cost = 16;
    s.stamp_cost_flexibility = 3;
    s.peering_cost = 18;
    s.max_peering_cost = 26;
    s.store_count = 7;
    s.store_bytes = 1500;
    s.store_limit = 3000;
    s.client_received = 2;
    s.client_served = 5;
    s.unpeered_incoming = 1;
    s.unpeered_rx_bytes = 100;
    s.static_peers = 1;
    s.discovered_peers = 1;
    s.total_peers = 2;
    s.max_peers = 20;
    vorlane_umbel::PeerStats a;
    a.destination_hash.bytes.fill(0x01);
    a.is_static = true;
    a.alive = true;
    // The name is 46 characters, one over the 45 that print, so the report shows 45 and then
    // "...".
    a.name = std::string(46, 'n');
    // 10000 - 125 gives "last heard 2m and 5.0s ago". Peer b's last_heard of 0 gives 10000 s,
    // which prints as 2h, 46m and 40.0s.
    a.last_heard = 10000 - 125;
    a.last_sync_attempt = 10000 - 3600;
    a.network_distance = 1;
    a.sync_transfer_rate = 1500;
    a.link_establishment_rate = 999;
    a.transfer_limit = 256;
    a.sync_limit = 0;
    a.target_stamp_cost = 16;
    a.peering_key = 20;
    a.rx_bytes = 2000;
    a.tx_bytes = 3000;
    // One third prints as "33.33%" and b's 0.5 prints as "50.0%", the same decimals that
    // decimal_form yields.
    a.acceptance_rate = 1.0 / 3;
    a.offered = 3;
    a.outgoing = 4;
    a.incoming = 3;
    a.unhandled = 1;
    vorlane_umbel::PeerStats b;
    b.destination_hash.bytes.fill(0x02);
    // The name carries a terminal title sequence, and kPeers expects it printed with its control
    // bytes escaped.
    b.name = "Evil\x1b]0;pwned\x07";
    b.last_heard = 0;
    b.network_distance = 128;
    b.acceptance_rate = 0.5;
    s.peers = {a, b};
    return s;
}

const std::string kHeading =
    "\nUmbel Propagation Node running on <abababababababababababababababab>, uptime is 1h, 1m "
    "and 1.0s\n";
// 1500 of 3000 bytes gives 50.0%. The limits are kilobytes times 1000, so 256 prints as 256.00 KB
// and 10240 as 10.24 MB. Received in total is 3 incoming plus 1 unpeered plus 2 from clients,
// which makes 6, and the bytes are 2000 + 100 = 2.10 KB.
const std::string kStatus =
    "Messagestore contains 7 messages, 1.50 KB (50.0% utilised of 3.00 KB)\n"
    "Required propagation stamp cost is 16, flexibility is 3\n"
    "Peering cost is 18, max remote peering cost is 26\n"
    "Accepting propagated messages from all nodes\n"
    "256.00 KB message limit, 10.24 MB sync limit\n"
    "\n"
    "Peers   : 2 total (peer limit is 20)\n"
    "          1 discovered, 1 static\n"
    "          1 available, 1 unreachable\n"
    "\n"
    "Traffic : 6 messages received in total (2.10 KB)\n"
    "          3 messages received from peered nodes (2.00 KB)\n"
    "          1 messages received from unpeered nodes (100 B)\n"
    "          4 messages transferred to peered nodes (3.00 KB)\n"
    "          2 propagation messages received directly from clients\n"
    "          5 propagation messages served to clients\n"
    "          Distribution factor is 0.67\n"
    "\n";
// A zero sync limit or an unset field reads "unknown", and a distance of 128 reads "hops unknown".
// Unhandled messages take the singular for 1 and the plural for 0.
const std::string kPeers =
    "  Static peer     <01010101010101010101010101010101>\n"
    "    Name       : " +
    std::string(45, 'n') +
    "...\n"
    "    Status     : Available, 1 hop away, last heard 2m and 5.0s ago\n"
    "    Costs      : Propagation 16 (flex unknown), peering unknown\n"
    "    Sync key   : Generated, value is 20\n"
    "    Speeds     : 1.50 Kbps STR, 999 bps LER\n"
    "    Limits     : 256.00 KB message limit, unknown sync limit\n"
    "    Messages   : 3 offered, 4 outgoing, 3 incoming, 33.33% acceptance rate\n"
    "    Traffic    : 2.00 KB received, 3.00 KB sent\n"
    "    Sync state : 1 unhandled message, last synced 1h ago\n"
    "\n"
    "  Discovered peer <02020202020202020202020202020202>\n"
    "    Name       : Evil\\x1b]0;pwned\\x07\n"
    "    Status     : Unreachable, hops unknown, last heard 2h, 46m and 40.0s ago\n"
    "    Costs      : Propagation unknown (flex unknown), peering unknown\n"
    "    Sync key   : Not generated\n"
    "    Speeds     : 0 bps STR, 0 bps LER\n"
    "    Limits     : Unknown message limit, unknown sync limit\n"
    "    Messages   : 0 offered, 0 outgoing, 0 incoming, 50.0% acceptance rate\n"
    "    Traffic    : 0 B received, 0 B sent\n"
    "    Sync state : 0 unhandled messages, never synced\n"
    "\n";

TEST(NodeStatusReport, StatusPeersAndBoth) {
    const auto s = golden();
    EXPECT_EQ(node_status_report(s, true, false, 10000), kHeading + kStatus);
    // When the report has peers but no status, a blank line follows the heading.
    EXPECT_EQ(node_status_report(s, false, true, 10000), kHeading + "\n" + kPeers);
    EXPECT_EQ(node_status_report(s, true, true, 10000), kHeading + kStatus + kPeers);

    auto empty = s;
    empty.peers.clear();
    EXPECT_EQ(node_status_report(empty, false, true, 10000), kHeading + "\n");
    // No limit, or a limit of 0.
    empty.store_limit.reset();
    EXPECT_NE(node_status_report(empty, true, false, 10000).find("(unknown utilised of unlimited)"),
              std::string::npos);
    // A limit of 0 prints as "0 B", not "unlimited". In both cases the utilisation is unknown.
    empty.store_limit = 0;
    EXPECT_NE(node_status_report(empty, true, false, 10000).find("(unknown utilised of 0 B)"),
              std::string::npos);
    // A name of exactly 45 characters prints whole; distance 0 is "0 hops away".
    auto exact = s;
    exact.peers[0].name = std::string(45, 'x');
    exact.peers[0].network_distance = 0;
    const auto text = node_status_report(exact, false, true, 10000);
    EXPECT_NE(text.find("Name       : " + std::string(45, 'x') + "\n"), std::string::npos);
    EXPECT_NE(text.find("0 hops away"), std::string::npos);
}

}  // namespace
}  // namespace pelmard
