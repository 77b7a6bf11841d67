/*
 * Formats the node statistics into the text report the daemon and the client print.
 * node_status_report builds the whole report as a string from a stats snapshot and the current
 * Unix time: a header with the address and uptime, then an optional block of store, limit, peer
 * and traffic totals, then an optional block per peer. Small helpers render sizes and rates with
 * decimal prefixes, durations as day, hour, minute and second parts, and numbers with at least one
 * decimal. Peer names are escaped and cut at whole UTF-8 characters before printing.
 * print_node_status reads the clock and writes the result to standard output.
 */
#include "daemon/src/report.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/src/saturating.hpp"

namespace pelmard {

namespace {

// Rounds to two decimals, halves away from zero.
double round2(double x) {
    return std::round(x * 100) / 100;
}

// Values under 1000 print as whole numbers, e.g. 999 gives "999 B". Larger ones are divided by
// 1000 per prefix and printed with two decimals, e.g. 1500 gives "1.50 KB" and 2,500,000 gives
// "2.50 MB".
std::string scaled(double x, std::string_view unit) {
    if (std::fabs(x) < 1000) return fmt::format("{:.0f} {}", x, unit);
    x /= 1000;
    for (char prefix : std::string_view("KMGTPEZ")) {
        if (std::fabs(x) < 1000) return fmt::format("{:.2f} {}{}", x, prefix, unit);
        x /= 1000;
    }
    return fmt::format("{:.2f}Y{}", x, unit);
}

// A `then` later than `now` gives "0s" instead of a wrapped, huge difference.
std::string ago(std::uint64_t then, std::uint64_t now) {
    return format_duration(static_cast<double>(now > then ? now - then : 0));
}

std::string optional_number(const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) : std::string("unknown");
}

// The length of the UTF-8 sequence at the start of `s` (1 for a byte that starts none).
std::size_t sequence_length(std::string_view s) {
    // Callers pass a non-empty view. The lead byte's high bits give the claimed length; the claim
    // is kept only when enough bytes follow and each has the 10xxxxxx form. Otherwise 1 is
    // returned, so the caller moves past a single byte.
    const auto b = static_cast<unsigned char>(s[0]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 1;
    if (n > s.size()) return 1;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
    return n;
}

}  // namespace

std::string pretty_hex(vorlane_core::ByteView bytes) {
    return "<" + vorlane_core::to_hex(bytes) + ">";
}

std::string decimal_form(double value) {
    // Whole numbers get one decimal, e.g. 25 gives "25.0". Others use the shortest fixed form that
    // reads back to the same value, e.g. 0.1 gives "0.1" rather than a long expansion.
    if (std::isfinite(value) && value == std::trunc(value)) return fmt::format("{:.1f}", value);
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, end);
}

std::string format_size(double bytes) {
    return scaled(bytes, "B");
}
std::string format_rate(double bits_per_second) {
    return scaled(bits_per_second, "bps");
}

// Splits the magnitude into parts, keeps the non-zero ones and joins them with commas and a final
// "and". For example 3725.5 gives days 0, hours 1, minutes 2 and secs 5.5, so the result is "1h,
// 2m and 5.5s". A negative input gets a leading "-", and zero gives "0s".
std::string format_duration(double seconds) {
    double t = std::fabs(seconds);
    const double days = std::floor(t / 86400);
    t = std::fmod(t, 86400);
    const double hours = std::floor(t / 3600);
    t = std::fmod(t, 3600);
    const double minutes = std::floor(t / 60);
    const double secs = round2(std::fmod(t, 60));
    std::vector<std::string> parts;
    if (days > 0) parts.push_back(fmt::format("{:.0f}d", days));
    if (hours > 0) parts.push_back(fmt::format("{:.0f}h", hours));
    if (minutes > 0) parts.push_back(fmt::format("{:.0f}m", minutes));
    if (secs > 0) parts.push_back(decimal_form(secs) + "s");
    if (parts.empty()) return "0s";
    std::string out = seconds < 0 ? "-" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
        out += parts[i];
    }
    return out;
}

std::string take_chars(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    // Counts characters, not bytes. Each step advances past one UTF-8 sequence, or one stray byte,
    // so the cut never splits a valid sequence.
    for (std::size_t taken = 0; taken < n && at < text.size(); ++taken)
        at += sequence_length(text.substr(at));
    return std::string(text.substr(0, at));
}

std::string escape_control_chars(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t len = sequence_length(text.substr(at));
        const auto b = static_cast<unsigned char>(text[at]);
        // Single-byte controls, DEL, C1 controls encoded as C2 80 to C2 9F, and bytes that start
        // no valid sequence are each shown as \x plus two hex digits. Valid sequences are copied
        // unchanged.
        if (len == 1 && (b < 0x20 || b == 0x7F)) {
            out += fmt::format("\\x{:02x}", b);
        } else if (len == 2 && b == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            // U+0080 to U+009F, the C1 controls.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at + 1]));
        } else if (len == 1 && b >= 0x80) {
            // A byte that starts no character: shown, not passed to the terminal.
            out += fmt::format("\\x{:02x}", b);
        } else {
            out.append(text.substr(at, len));
        }
        at += len;
    }
    return out;
}

std::string node_status_report(const vorlane_umbel::NodeStats& s, bool show_status, bool show_peers,
                               std::uint64_t now) {
    std::string out;
    const auto line = [&](std::string text) {
        out += text;
        out += '\n';
    };
    line("");
    line(fmt::format("Umbel Propagation Node running on {}, uptime is {}",
                     pretty_hex(s.destination_hash.view()), format_duration(s.uptime)));

    // The per-peer counters are summed with saturating adds, so the totals stop at the maximum
    // instead of wrapping.
    std::uint64_t peer_incoming = 0, peer_outgoing = 0, peer_rx = 0, peer_tx = 0, alive = 0;
    for (const auto& p : s.peers) {
        peer_incoming = vorlane_core::sat_add(peer_incoming, p.incoming);
        peer_outgoing = vorlane_core::sat_add(peer_outgoing, p.outgoing);
        peer_rx = vorlane_core::sat_add(peer_rx, p.rx_bytes);
        peer_tx = vorlane_core::sat_add(peer_tx, p.tx_bytes);
        if (p.alive) ++alive;
    }

    if (show_status) {
        // The store use is a percentage with two decimals, e.g. 250 bytes of a 1000-byte limit
        // gives "25.0%". A missing or zero limit gives "unknown" and avoids dividing by zero.
        const std::string utilised =
            s.store_limit && *s.store_limit != 0
                ? decimal_form(round2(static_cast<double>(s.store_bytes) /
                                      static_cast<double>(*s.store_limit) * 100)) +
                      "%"
                : "unknown";
        const std::string limit =
            s.store_limit ? format_size(static_cast<double>(*s.store_limit)) : "unlimited";
        line(fmt::format("Messagestore contains {} messages, {} ({} utilised of {})", s.store_count,
                         format_size(static_cast<double>(s.store_bytes)), utilised, limit));
        line(fmt::format("Required propagation stamp cost is {}, flexibility is {}",
                         s.target_stamp_cost, s.stamp_cost_flexibility));
        line(fmt::format("Peering cost is {}, max remote peering cost is {}", s.peering_cost,
                         s.max_peering_cost));
        line(fmt::format("Accepting propagated messages from {}",
                         s.from_static_only ? "static peers only" : "all nodes"));
        // Both limits are kept in kilobytes, hence the factor 1000; an unset limit shows as "0 B".
        line(fmt::format("{} message limit, {} sync limit",
                         format_size(static_cast<double>(s.propagation_limit.value_or(0)) * 1000),
                         format_size(static_cast<double>(s.sync_limit.value_or(0)) * 1000)));
        line("");
        line(fmt::format("Peers   : {} total (peer limit is {})", s.total_peers,
                         s.max_peers ? std::to_string(*s.max_peers) : std::string("unlimited")));
        line(fmt::format("          {} discovered, {} static", s.discovered_peers, s.static_peers));
        // Peers not counted as alive are reported as unreachable.
        line(fmt::format("          {} available, {} unreachable", alive, s.peers.size() - alive));
        line("");
        // The total received counts unpeered, client and peered messages together. Bytes from
        // clients are not in the byte total next to it.
        const std::uint64_t received = vorlane_core::sat_add(
            vorlane_core::sat_add(s.unpeered_incoming, s.client_received), peer_incoming);
        line(fmt::format(
            "Traffic : {} messages received in total ({})", received,
            format_size(static_cast<double>(vorlane_core::sat_add(s.unpeered_rx_bytes, peer_rx)))));
        line(fmt::format("          {} messages received from peered nodes ({})", peer_incoming,
                         format_size(static_cast<double>(peer_rx))));
        line(fmt::format("          {} messages received from unpeered nodes ({})",
                         s.unpeered_incoming,
                         format_size(static_cast<double>(s.unpeered_rx_bytes))));
        line(fmt::format("          {} messages transferred to peered nodes ({})", peer_outgoing,
                         format_size(static_cast<double>(peer_tx))));
        line(fmt::format("          {} propagation messages received directly from clients",
                         s.client_received));
        line(fmt::format("          {} propagation messages served to clients", s.client_served));
        // The factor is peered transfers per message received, to two decimals, e.g. 30 out of 20
        // in gives "1.5". With nothing received it is "0".
        line(fmt::format("          Distribution factor is {}",
                         received == 0
                             ? std::string("0")
                             : decimal_form(std::round(static_cast<double>(peer_outgoing) /
                                                       static_cast<double>(received) * 100) /
                                            100)));
        line("");
    } else if (show_peers) {
        line("");
    }

    if (show_peers) {
        for (const auto& p : s.peers) {
            line(fmt::format("  {}{}", p.is_static ? "Static peer     " : "Discovered peer ",
                             pretty_hex(p.destination_hash.view())));
            const auto item = [&](std::string text) { line("    " + text); };
            if (p.name && !p.name->empty()) {
                // The name is escaped before it is cut, so a \x escape counts as four characters
                // of the 45. The dots are added when the cut dropped anything, which the byte
                // sizes show because the cut string is a prefix.
                const std::string name = escape_control_chars(*p.name);
                const std::string shown = take_chars(name, 45);
                item(fmt::format("Name       : {}{}", shown,
                                 shown.size() < name.size() ? "..." : ""));
            }
            const std::string distance = p.network_distance == 1 ? std::string("1 hop away")
                                         : p.network_distance == 128
                                             ? std::string("hops unknown")
                                             : fmt::format("{} hops away", p.network_distance);
            item(fmt::format("Status     : {}, {}, last heard {} ago",
                             p.alive ? "Available" : "Unreachable", distance,
                             ago(p.last_heard, now)));
            item(fmt::format("Costs      : Propagation {} (flex {}), peering {}",
                             optional_number(p.target_stamp_cost),
                             optional_number(p.stamp_cost_flexibility),
                             optional_number(p.peering_cost)));
            item(fmt::format("Sync key   : {}",
                             p.peering_key ? fmt::format("Generated, value is {}", *p.peering_key)
                                           : std::string("Not generated")));
            item(fmt::format("Speeds     : {} STR, {} LER",
                             format_rate(static_cast<double>(p.sync_transfer_rate)),
                             format_rate(static_cast<double>(p.link_establishment_rate))));
            // A missing or zero limit is shown as unknown; a set limit is in kilobytes, hence the
            // factor 1000.
            item(fmt::format("Limits     : {} message limit, {} sync limit",
                             p.transfer_limit && *p.transfer_limit != 0
                                 ? format_size(static_cast<double>(*p.transfer_limit) * 1000)
                                 : std::string("Unknown"),
                             p.sync_limit && *p.sync_limit != 0
                                 ? format_size(static_cast<double>(*p.sync_limit) * 1000)
                                 : std::string("unknown")));
            item(fmt::format(
                "Messages   : {} offered, {} outgoing, {} incoming, {}% acceptance rate", p.offered,
                p.outgoing, p.incoming, decimal_form(round2(p.acceptance_rate * 100))));
            item(fmt::format("Traffic    : {} received, {} sent",
                             format_size(static_cast<double>(p.rx_bytes)),
                             format_size(static_cast<double>(p.tx_bytes))));
            // A last sync attempt of 0 is shown as "never synced".
            item(fmt::format("Sync state : {} unhandled message{}, {}", p.unhandled,
                             p.unhandled == 1 ? "" : "s",
                             p.last_sync_attempt != 0
                                 ? fmt::format("last synced {} ago", ago(p.last_sync_attempt, now))
                                 : std::string("never synced")));
            line("");
        }
    }
    return out;
}

void print_node_status(const vorlane_umbel::NodeStats& stats, bool show_status, bool show_peers) {
    const std::time_t t = std::time(nullptr);
    // A failing clock, or a time before the epoch, gives a `now` of 0, and `ago` then prints "0s"
    // for every peer.
    const std::uint64_t now = t > 0 ? static_cast<std::uint64_t>(t) : 0;
    const std::string text = node_status_report(stats, show_status, show_peers, now);
    // The report is written in one call and flushed at once, so it appears even when standard
    // output is buffered.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace pelmard
