/*
 * Renders DriverError in two forms. to_string gives the operator-facing text, putting a phrase
 * before each kind; debug_string gives the kind name followed by its member in debugging form.
 * Both forms go through member_text, which picks the wrapped core error that the variant holds and
 * otherwise falls back to the stored string.
 */
#include "std/src/driver/error.hpp"

#include <fmt/format.h>

namespace vorlane_std {

namespace {

// A text in its debugging form: quoted, with quotes, backslashes and control characters
// escaped.
std::string quoted(std::string_view text) {
    // fmt's `?` presentation writes the text with surrounding quotes and escapes, so bad port
    // becomes "bad port".
    return fmt::format("{:?}", text);
}

std::string_view kind_name(DriverErrorKind k) {
    switch (k) {
        case DriverErrorKind::Io:
            return "Io";
        case DriverErrorKind::Config:
            return "Config";
        case DriverErrorKind::SharedInstanceNameInUse:
            return "SharedInstanceNameInUse";
        case DriverErrorKind::Storage:
            return "Storage";
        case DriverErrorKind::Serialization:
            return "Serialization";
        case DriverErrorKind::NotRunning:
            return "NotRunning";
        case DriverErrorKind::Announce:
            return "Announce";
        case DriverErrorKind::Send:
            return "Send";
        case DriverErrorKind::Link:
            return "Link";
        case DriverErrorKind::Resource:
            return "Resource";
        case DriverErrorKind::Request:
            return "Request";
    }
    // Reached only for a value outside the named enumerators, which then has an empty name.
    return "";
}

// The wrapped member's display (or debugging) text.
std::string member_text(const DriverError& e, bool debug) {
    // Each wrapped type is tried in turn. A variant that holds none of them, such as Config, falls
    // through to its stored text, which is quoted in the debugging form.
    if (const auto* io = e.member<PlatformIoError>())
        return debug ? debug_string(*io) : to_string(*io);
    if (const auto* a = e.member<vorlane_core::AnnounceError>())
        return debug ? debug_string(*a) : to_string(*a);
    if (const auto* s = e.member<vorlane_core::NodeSendError>())
        return debug ? debug_string(*s) : to_string(*s);
    if (const auto* l = e.member<vorlane_core::LinkError>())
        return debug ? debug_string(*l) : to_string(*l);
    if (const auto* r = e.member<vorlane_core::ResourceError>())
        return debug ? debug_string(*r) : to_string(*r);
    if (const auto* r = e.member<vorlane_core::LinkRequestError>())
        return std::string(debug ? debug_string(*r) : to_string(*r));
    return debug ? quoted(e.text()) : e.text();
}

}  // namespace

const std::string& DriverError::text() const {
    // A static empty string keeps the returned reference valid for variants that hold no text.
    static const std::string kEmpty;
    const auto* s = std::get_if<std::string>(&member_);
    return s ? *s : kEmpty;
}

std::string to_string(const DriverError& e) {
    switch (e.kind()) {
        case DriverErrorKind::Io:
            return "I/O error: " + member_text(e, false);
        case DriverErrorKind::Config:
            return "configuration error: " + e.text();
        case DriverErrorKind::SharedInstanceNameInUse:
            // The name is inserted as given, without quotes, unlike the debugging form.
            return fmt::format(
                "shared-instance name {} is already served by another Galden daemon on this host "
                "(tessad or gnsd). Stop that daemon, or give this one a different "
                "instance_name in its config.",
                e.text());
        case DriverErrorKind::Storage:
            return "storage error: " + e.text();
        case DriverErrorKind::Serialization:
            return "serialization error: " + e.text();
        case DriverErrorKind::NotRunning:
            return "node event loop is not running";
        case DriverErrorKind::Announce:
            return "announce error: " + member_text(e, false);
        case DriverErrorKind::Send:
            return "send error: " + member_text(e, false);
        case DriverErrorKind::Link:
            return "link error: " + member_text(e, false);
        case DriverErrorKind::Resource:
            return "resource error: " + member_text(e, false);
        case DriverErrorKind::Request:
            return "request error: " + member_text(e, false);
    }
    // The same fallback as kind_name, for a value outside the enumerators.
    return "";
}

std::string debug_string(const DriverError& e) {
    switch (e.kind()) {
        // NotRunning holds no member and is written bare; the name variant uses a struct-like form
        // with its name quoted.
        case DriverErrorKind::NotRunning:
            return "NotRunning";
        case DriverErrorKind::SharedInstanceNameInUse:
            return fmt::format("SharedInstanceNameInUse {{ name: {} }}", quoted(e.text()));
        default:
            // A Config error with the text bad port renders as Config("bad port"), because
            // member_text quotes the text in debugging form.
            return fmt::format("{}({})", kind_name(e.kind()), member_text(e, true));
    }
}

}  // namespace vorlane_std
