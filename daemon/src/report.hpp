// The status and peers report of the remote-management client: a propagation node's
// statistics as fixed-layout text, with the value formatters it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/src/bytes.hpp"
#include "umbel/src/propagation_node/stats.hpp"

namespace pelmard {

// "<" + two lower-case hexadecimal digits per byte + ">".
std::string pretty_hex(vorlane_core::ByteView bytes);

// A float with exactly one decimal when it is whole ("50.0"), else in its shortest form that
// reads back as the same float; never with an exponent.
std::string decimal_form(double value);

// 512 B, 1.50 KB, …, 1.00 ZB, past that 1.00YB.
std::string format_size(double bytes);
// The same for bits per second: 512 bps, 1.50 Kbps, …
std::string format_rate(double bits_per_second);
// "1d, 2h, 3m and 4.5s"; "0s" when nothing is left.
std::string format_duration(double seconds);
// The first `n` characters (Unicode scalar values) of `text`.
std::string take_chars(std::string_view text, std::size_t n);
// `text` with every control character (C0, DEL, C1) written as \xNN, so that a name taken
// from the network cannot drive the operator's terminal.
std::string escape_control_chars(std::string_view text);

// The report, with `now` as the wall clock in Unix seconds.
std::string node_status_report(const vorlane_umbel::NodeStats& stats, bool show_status,
                               bool show_peers, std::uint64_t now);

// Prints the report on standard output, at the wall clock's time.
void print_node_status(const vorlane_umbel::NodeStats& stats, bool show_status, bool show_peers);

}  // namespace pelmard
