// The client side of the SAM bridge's text protocol (version 3.1) as the I2P interfaces speak
// it: one command line out, one reply line back, on a TCP connection to the bridge that a
// successful stream command then hands over to the stream's raw bytes.
//
// The reply reader takes one byte per read and stops at the line feed, so the first bytes of
// a stream that follow a reply stay in the socket for the stream loop. A line is bounded
// (kSamMaxLine bytes before its line feed); the parser is a pure function over the text, and
// the line assembly a pure step (SamLineReader), so both can be fed hostile bytes without a
// socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/src/display.hpp"
#include "std/src/platform_io_error.hpp"
#include "std/src/socket_hook_type.hpp"

namespace vorlane_std::interfaces {

// The most bytes a reply line may carry before its line feed.
inline constexpr std::size_t kSamMaxLine = 8192;
// The limit every exchange of the interfaces runs under.
inline constexpr std::chrono::seconds kSamReplyTimeout{120};
// The bridge when I2P_SAM_ADDRESS names none.
inline constexpr std::string_view kDefaultSamAddress = "127.0.0.1:7656";

// The SAM bridge address: I2P_SAM_ADDRESS when it is set and valid text, else the default.
std::string sam_address_from_env();

// Seconds with their fraction and no trailing zeros: "120s", "0.25s", "110.4s".
std::string seconds_text(std::chrono::nanoseconds d);

// One failed exchange with the bridge; its text is what the interfaces log.
struct SamError {
    enum class Kind : std::uint8_t { Io, Timeout, Result, Protocol, Encoding };

    Kind kind = Kind::Protocol;
    // Io: the operating system's error.
    PlatformIoError io{};
    // Timeout: the limit that ran out.
    std::chrono::nanoseconds limit{0};
    // Result: the reply's result text; Protocol and Encoding: the message.
    std::string message;

    static SamError from_io(PlatformIoError e) { return {Kind::Io, std::move(e), {}, {}}; }
    static SamError timeout(std::chrono::nanoseconds limit) {
        return {Kind::Timeout, {}, limit, {}};
    }
    static SamError result(std::string text) { return {Kind::Result, {}, {}, std::move(text)}; }
    static SamError protocol(std::string text) { return {Kind::Protocol, {}, {}, std::move(text)}; }
    static SamError encoding(std::string text) { return {Kind::Encoding, {}, {}, std::move(text)}; }
};

// "SAM I/O error: {}", "SAM bridge did not reply within 120s", "SAM returned RESULT={}",
// "SAM protocol error: {}", "SAM encoding error: {}".
std::string to_string(const SamError& e);
// The variant's name.
std::string debug_string(const SamError& e);

// One parsed reply line: its first two words and every further word split at its first "=".
struct SamReply {
    std::string topic;
    std::string action;
    // A word without "=" is a key with an empty value; a later key replaces an earlier one.
    std::map<std::string, std::string, std::less<>> fields;

    // RESULT is exactly "OK".
    bool is_ok() const;
    // RESULT's value, or "UNKNOWN" without one.
    std::string result_text() const;
    // The value of `key`, if the reply has it.
    const std::string* field(std::string_view key) const;
};

// Splits `line` into words at runs of Unicode white space. No word, or only one, is a
// protocol error naming the whole line.
std::expected<SamReply, SamError> parse_sam_reply(std::string_view line);

// Assembles one reply line from bytes given one at a time.
class SamLineReader {
public:
    enum class Step : std::uint8_t {
        More,     // the byte was taken; the line goes on
        Line,     // a line feed ended the line: take_line()
        TooLong,  // the line passed kSamMaxLine bytes
    };
    Step push(std::uint8_t byte);
    // The finished line without its trailing carriage returns (all of them), invalid UTF-8
    // replaced by U+FFFD; the reader starts afresh.
    std::string take_line();

private:
    std::string buffer_;
};

// The command lines, each ending in one line feed.
std::string sam_hello_line();
// An empty option string, so the line ends with a blank before the line feed.
std::string sam_session_create_line(std::string_view session_id, std::string_view destination);
std::string sam_naming_lookup_line(std::string_view name);
std::string sam_stream_connect_line(std::string_view session_id, std::string_view destination);
std::string sam_stream_accept_line(std::string_view session_id);

using SamStream = asio::ip::tcp::socket;

// A new connection to the bridge at `address` ("host:port"), the hook applied to its socket
// before the connect. No time limit of its own.
asio::awaitable<std::expected<SamStream, SamError>> sam_connect(std::string address,
                                                                socket_hook::SocketHook hook);

// Reads one line by the reply rules, a byte at a time, leaving every later byte unread.
asio::awaitable<std::expected<std::string, SamError>> read_sam_line(SamStream& stream);

// Writes `line` whole, then reads and parses one reply line.
asio::awaitable<std::expected<SamReply, SamError>> sam_command(SamStream& stream, std::string line);
// The same, the whole exchange within `limit`; a limit that runs out is SamError Timeout and
// leaves the connection unusable.
asio::awaitable<std::expected<SamReply, SamError>> sam_command_timed(
    SamStream& stream, std::string line, std::chrono::nanoseconds limit);
// The version greeting within `limit`; a reply that is not OK is SamError Result.
asio::awaitable<std::expected<void, SamError>> sam_hello(SamStream& stream,
                                                         std::chrono::nanoseconds limit);

// sam_connect, then sam_hello within `limit`: a connection ready for its one command.
asio::awaitable<std::expected<SamStream, SamError>> sam_greeted(std::string address,
                                                                socket_hook::SocketHook hook,
                                                                std::chrono::nanoseconds limit);
// sam_command_timed whose reply must be OK; any other result is SamError Result.
asio::awaitable<std::expected<SamReply, SamError>> sam_command_ok(SamStream& stream,
                                                                  std::string line,
                                                                  std::chrono::nanoseconds limit);

}  // namespace vorlane_std::interfaces

VORLANE_DISPLAY_FORMATTER(vorlane_std::interfaces::SamError);
