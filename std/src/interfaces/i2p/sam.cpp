/*
 * Builds the SAM command lines and runs each exchange with the bridge as an asio coroutine,
 * returning failures as SamError values. A caller opens a connection with sam_greeted, which
 * connects and sends HELLO, then sends commands through sam_command_ok or sam_command_timed. Each
 * of those writes its line through sam_command. sam_command gets the reply from read_sam_line,
 * which feeds SamLineReader one byte at a time, and then parses it with parse_sam_reply. Replies
 * are matched to commands only by order, so each reply must be read before the next command is
 * written on the same stream.
 */
#include "std/src/interfaces/i2p/sam.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "std/src/await_tuple.hpp"
#include "std/src/socket_hook.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std::interfaces {

namespace {}  // namespace

std::string seconds_text(std::chrono::nanoseconds d) {
    // A negative duration prints as "0s".
    const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
    if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    // Nine digits with leading zeros keep the fraction's place value before trailing zeros are
    // stripped: 1'005'000'000 ns gives "005000000", then "005", then "1.005s". The loop stops on a
    // nonzero digit, because whole seconds have already returned.
    std::string frac = fmt::format("{:09}", ns % 1'000'000'000);
    while (frac.back() == '0')
        frac.pop_back();
    return fmt::format("{}.{}s", ns / 1'000'000'000, frac);
}

std::string to_string(const SamError& e) {
    switch (e.kind) {
        case SamError::Kind::Io:
            return fmt::format("SAM I/O error: {}", e.io);
        case SamError::Kind::Timeout:
            return fmt::format("SAM bridge did not reply within {}", seconds_text(e.limit));
        case SamError::Kind::Result:
            return fmt::format("SAM returned RESULT={}", e.message);
        case SamError::Kind::Protocol:
            return fmt::format("SAM protocol error: {}", e.message);
        case SamError::Kind::Encoding:
            return fmt::format("SAM encoding error: {}", e.message);
    }
    // Reached only for a kind value outside the enum.
    return "SAM error";
}

std::string debug_string(const SamError& e) {
    switch (e.kind) {
        case SamError::Kind::Io:
            return "Io";
        case SamError::Kind::Timeout:
            return "Timeout";
        case SamError::Kind::Result:
            return "Result";
        case SamError::Kind::Protocol:
            return "Protocol";
        case SamError::Kind::Encoding:
            return "Encoding";
    }
    return "SamError";
}

// ---- replies ----

bool SamReply::is_ok() const {
    // The comparison is exact, so "ok" is not OK.
    const std::string* result = field("RESULT");
    return result && *result == "OK";
}

std::string SamReply::result_text() const {
    const std::string* result = field("RESULT");
    return result ? *result : std::string("UNKNOWN");
}

const std::string* SamReply::field(std::string_view key) const {
    // The transparent std::less<> lets a string_view key be looked up without building a
    // std::string.
    const auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
}

std::expected<SamReply, SamError> parse_sam_reply(std::string_view line) {
    SamReply reply;
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        // Separators of any length are skipped before each word, so several blanks in a row never
        // make an empty word.
        if (const std::size_t ws = white_space_length(line.substr(at)); ws > 0) {
            at += ws;
            continue;
        }
        const std::size_t start = at;
        while (at < line.size() && white_space_length(line.substr(at)) == 0)
            ++at;
        const std::string_view word = line.substr(start, at - start);
        // Position alone decides: the first word is the topic and the second the action, even if
        // either contains "=".
        if (count == 0) {
            reply.topic = word;
        } else if (count == 1) {
            reply.action = word;
        } else {
            // Split at the first "=" only: a Base64 value keeps its padding.
            const std::size_t eq = word.find('=');
            // Without "=", eq is npos, so the whole word is the key and the value stays empty.
            // "DESTINATION=abc==" gives key DESTINATION and value "abc==".
            std::string key(word.substr(0, eq));
            std::string value(eq == std::string_view::npos ? std::string_view()
                                                           : word.substr(eq + 1));
            reply.fields.insert_or_assign(std::move(key), std::move(value));
        }
        ++count;
    }
    // An empty line, or one of only white space, has no words.
    if (count == 0)
        return std::unexpected(SamError::protocol(fmt::format("empty SAM reply: {}", line)));
    if (count == 1)
        return std::unexpected(
            SamError::protocol(fmt::format("SAM reply missing action: {}", line)));
    return reply;
}

SamLineReader::Step SamLineReader::push(std::uint8_t byte) {
    // The line feed is never stored, and it ends the line even when the buffer is full.
    if (byte == '\n') return Step::Line;
    // The check comes before appending, so a line may hold exactly kSamMaxLine bytes. The next
    // byte that is not a line feed is TooLong and is not stored.
    if (buffer_.size() >= kSamMaxLine) return Step::TooLong;
    if (buffer_.empty()) buffer_.reserve(64);
    buffer_.push_back(static_cast<char>(byte));
    return Step::More;
}

std::string SamLineReader::take_line() {
    std::string_view bytes = buffer_;
    while (!bytes.empty() && bytes.back() == '\r')
        bytes.remove_suffix(1);
    std::string line = utf8_lossy(bytes);
    // Cleared only after the conversion, because bytes is a view into buffer_.
    buffer_.clear();
    return line;
}

// ---- command lines ----

std::string sam_hello_line() {
    // Minimum and maximum are both 3.1, so the bridge must accept exactly that version.
    return fmt::format("HELLO VERSION MIN={} MAX={}\n", "3.1", "3.1");
}

std::string sam_session_create_line(std::string_view session_id, std::string_view destination) {
    return fmt::format("SESSION CREATE STYLE={} ID={} DESTINATION={} {}\n", "STREAM", session_id,
                       destination, "");
}

std::string sam_naming_lookup_line(std::string_view name) {
    return fmt::format("NAMING LOOKUP NAME={}\n", name);
}

std::string sam_stream_connect_line(std::string_view session_id, std::string_view destination) {
    // With SILENT=false the bridge answers with a status line before any stream data, and
    // read_sam_line consumes exactly that line.
    return fmt::format("STREAM CONNECT ID={} DESTINATION={} SILENT={}\n", session_id, destination,
                       "false");
}

std::string sam_stream_accept_line(std::string_view session_id) {
    return fmt::format("STREAM ACCEPT ID={} SILENT={}\n", session_id, "false");
}

// ---- exchanges ----

asio::awaitable<std::expected<SamStream, SamError>> sam_connect(std::string address,
                                                                socket_hook::SocketHook hook) {
    auto stream = co_await socket_hook::connect_tcp(std::move(address), std::move(hook));
    if (!stream) co_return std::unexpected(SamError::from_io(std::move(stream.error())));
    co_return std::move(*stream);
}

asio::awaitable<std::expected<std::string, SamError>> read_sam_line(SamStream& stream) {
    SamLineReader reader;
    // Each call starts a fresh reader, so no bytes carry over between lines.
    std::array<std::uint8_t, 1> byte{};
    for (;;) {
        // One byte per read: whatever follows the line feed stays in the socket.
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(byte), kAwaitTuple);
        // A read of zero bytes without an error is treated like end of stream, a closed connection
        // rather than an I/O error.
        if (ec == asio::error::eof || (!ec && n == 0))
            co_return std::unexpected(SamError::protocol("SAM bridge closed the connection"));
        if (ec) co_return std::unexpected(SamError::from_io(PlatformIoError::from_error_code(ec)));
        switch (reader.push(byte[0])) {
            case SamLineReader::Step::More:
                break;
            case SamLineReader::Step::Line:
                co_return reader.take_line();
            case SamLineReader::Step::TooLong:
                co_return std::unexpected(SamError::protocol("SAM reply line too long"));
        }
    }
}

asio::awaitable<std::expected<SamReply, SamError>> sam_command(SamStream& stream,
                                                               std::string line) {
    auto [ec, put] =
        co_await asio::async_write(stream, asio::buffer(line.data(), line.size()), kAwaitTuple);
    if (ec) co_return std::unexpected(SamError::from_io(PlatformIoError::from_error_code(ec)));
    // A count short of the line without an error code is still reported as an Io failure, not
    // taken as success.
    if (put != line.size())
        co_return std::unexpected(
            SamError::from_io(PlatformIoError::other("failed to write whole buffer")));
    // The reply is read only after the whole command has been written.
    auto reply = co_await read_sam_line(stream);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return parse_sam_reply(*reply);
}

asio::awaitable<std::expected<SamReply, SamError>> sam_command_timed(
    SamStream& stream, std::string line, std::chrono::nanoseconds limit) {
    using asio::experimental::awaitable_operators::operator||;
    // The timer runs on the coroutine's own executor, which the command branch shares.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    // operator|| returns when the first branch finishes and cancels the other: index 0 holds the
    // command's result, index 1 the timer's.
    auto raced = co_await (sam_command(stream, std::move(line)) || timer.async_wait(kAwaitTuple));
    // Any finish by the timer, even one with an error code, counts as Timeout. A limit of 2500 ms
    // is reported as "within 2.5s".
    if (raced.index() == 1) co_return std::unexpected(SamError::timeout(limit));
    co_return std::move(std::get<0>(raced));
}

asio::awaitable<std::expected<void, SamError>> sam_hello(SamStream& stream,
                                                         std::chrono::nanoseconds limit) {
    auto reply = co_await sam_command_timed(stream, sam_hello_line(), limit);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The version the bridge names is not examined.
    if (!reply->is_ok()) co_return std::unexpected(SamError::result(reply->result_text()));
    co_return std::expected<void, SamError>{};
}

std::string sam_address_from_env() {
    const char* value = std::getenv("I2P_SAM_ADDRESS");
    // An unset variable, or one whose bytes are not valid UTF-8, falls back to the default. The
    // value is not checked for a host:port shape.
    if (value && is_valid_utf8(value)) return value;
    return std::string(kDefaultSamAddress);
}

asio::awaitable<std::expected<SamStream, SamError>> sam_greeted(std::string address,
                                                                socket_hook::SocketHook hook,
                                                                std::chrono::nanoseconds limit) {
    auto conn = co_await sam_connect(std::move(address), std::move(hook));
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    // When HELLO fails, the socket is destroyed on return and the connection closes with it.
    if (auto hello = co_await sam_hello(*conn, limit); !hello)
        co_return std::unexpected(std::move(hello.error()));
    co_return std::move(*conn);
}

asio::awaitable<std::expected<SamReply, SamError>> sam_command_ok(SamStream& stream,
                                                                  std::string line,
                                                                  std::chrono::nanoseconds limit) {
    auto reply = co_await sam_command_timed(stream, std::move(line), limit);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The error carries the bridge's RESULT text, so the caller can tell one refusal from another.
    if (!reply->is_ok()) co_return std::unexpected(SamError::result(reply->result_text()));
    co_return std::move(*reply);
}

}  // namespace vorlane_std::interfaces
