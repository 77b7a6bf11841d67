// DriverError: the one error type of the node driver and of the storage it builds. It carries
// plain texts for configuration and storage failures and wraps the protocol core's errors that
// the driver's accessors pass up. Its display text is what an operator sees.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/src/announce_error.hpp"
#include "core/src/display.hpp"
#include "core/src/errors.hpp"
#include "core/src/link/error.hpp"
#include "core/src/resource/error.hpp"
#include "std/src/platform_io_error.hpp"

namespace vorlane_std {

// Variants in their fixed order.
enum class DriverErrorKind : std::uint8_t {
    Io,
    Config,
    SharedInstanceNameInUse,
    Storage,
    Serialization,
    NotRunning,
    Announce,
    Send,
    Link,
    Resource,
    Request,
};

class DriverError {
public:
    static DriverError io(PlatformIoError e) { return {DriverErrorKind::Io, std::move(e)}; }
    static DriverError config(std::string text) {
        return {DriverErrorKind::Config, std::move(text)};
    }
    static DriverError shared_instance_name_in_use(std::string name) {
        return {DriverErrorKind::SharedInstanceNameInUse, std::move(name)};
    }
    static DriverError storage(std::string text) {
        return {DriverErrorKind::Storage, std::move(text)};
    }
    static DriverError serialization(std::string text) {
        return {DriverErrorKind::Serialization, std::move(text)};
    }
    static DriverError not_running() { return {DriverErrorKind::NotRunning, std::monostate{}}; }
    static DriverError announce(vorlane_core::AnnounceError e) {
        return {DriverErrorKind::Announce, e};
    }
    static DriverError send(vorlane_core::NodeSendError e) { return {DriverErrorKind::Send, e}; }
    static DriverError link(vorlane_core::LinkError e) { return {DriverErrorKind::Link, e}; }
    static DriverError resource(vorlane_core::ResourceError e) {
        return {DriverErrorKind::Resource, e};
    }
    static DriverError request(vorlane_core::LinkRequestError e) {
        return {DriverErrorKind::Request, e};
    }

    DriverErrorKind kind() const { return kind_; }
    // The text of Config, Storage and Serialization, the name of SharedInstanceNameInUse;
    // empty for the other variants.
    const std::string& text() const;
    // The wrapped error of that type, or null when this variant holds none.
    template <class T>
    const T* member() const {
        return std::get_if<T>(&member_);
    }

    friend bool operator==(const DriverError&, const DriverError&) = default;

private:
    using Member =
        std::variant<std::monostate, PlatformIoError, std::string, vorlane_core::AnnounceError,
                     vorlane_core::NodeSendError, vorlane_core::LinkError,
                     vorlane_core::ResourceError, vorlane_core::LinkRequestError>;

    DriverError(DriverErrorKind kind, Member member) : kind_(kind), member_(std::move(member)) {}

    DriverErrorKind kind_;
    Member member_;
};

std::string to_string(const DriverError& e);
// The variant name with its member's debugging form in parentheses,
// `SharedInstanceNameInUse { name: "..." }`, or `NotRunning`.
std::string debug_string(const DriverError& e);

}  // namespace vorlane_std

VORLANE_DISPLAY_FORMATTER(vorlane_std::DriverError);
