// One D-Bus message as plain data, and the bus layer's error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "std/src/dbus/value.hpp"

namespace vorlane_std::dbus {

// A D-Bus error: its name ("org.freedesktop.DBus.Error.InvalidArgs") and message. Errors made
// by this layer itself use the standard names (NoReply for a call that timed out,
// Disconnected for a connection gone, InvalidArgs for a value the wire cannot carry).
struct Error {
    std::string name;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
std::string to_string(const Error& e);

inline constexpr std::string_view kErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr std::string_view kErrorNoReply = "org.freedesktop.DBus.Error.NoReply";
inline constexpr std::string_view kErrorDisconnected = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr std::string_view kErrorFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr std::string_view kErrorUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr std::string_view kErrorUnknownProperty =
    "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr std::string_view kErrorPropertyReadOnly =
    "org.freedesktop.DBus.Error.PropertyReadOnly";

inline constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr std::string_view kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";

template <class T>
using Result = std::expected<T, Error>;

enum class MessageType : std::uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

struct Message {
    MessageType type = MessageType::MethodCall;
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::string sender;
    // For MessageType::Error.
    std::string error_name;
    std::uint32_t serial = 0;
    std::uint32_t reply_serial = 0;
    bool no_reply = false;
    std::vector<Value> args;
};

Message method_call(std::string destination, std::string path, std::string interface,
                    std::string member, std::vector<Value> args = {});
Message signal(std::string path, std::string interface, std::string member,
               std::vector<Value> args = {});

// The first argument of an error reply as its message text (empty when there is none).
Error error_of(const Message& error_reply);

// The message in D-Bus's own marshalled form and back; a message libdbus would refuse (a
// name or path that is not valid, text that is not UTF-8) is an InvalidArgs error. demarshal
// is the decoder of bytes from outside: it checks the whole message before reading it.
Result<Bytes> marshal(const Message& message);
Result<Message> demarshal(vorlane_core::ByteView bytes);

}  // namespace vorlane_std::dbus

template <>
struct fmt::formatter<vorlane_std::dbus::Error> : fmt::formatter<std::string_view> {
    auto format(const vorlane_std::dbus::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vorlane_std::dbus::to_string(e), ctx);
    }
};
