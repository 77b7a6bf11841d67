/*
 * Converts between the plain-data Message / Value and libdbus's DBusMessage, and wraps libdbus's
 * own marshalling. Outgoing, to_libdbus checks the header names, builds the header by message
 * type, then append_args walks each Value through Appender. Appender checks text, paths,
 * signatures and container types before libdbus sees them, because libdbus aborts the process on
 * such input. Incoming, from_libdbus copies the header fields and read() recurses over the
 * iterator: byte arrays become Bytes, arrays of dict entries become DictValue, and other arrays
 * become ArrayValue. marshal gives a message without a serial one of 1, and demarshal bounds the
 * length before libdbus reads the bytes.
 */
#include "std/src/dbus/message.hpp"

#include <cstring>

#include "std/src/dbus/libdbus.hpp"

namespace vorlane_std::dbus {

// Gives the name alone when there is no message text, else "name: message", e.g.
// "org.freedesktop.DBus.Error.Failed: boom".
std::string to_string(const Error& e) {
    if (e.message.empty()) return e.name;
    return fmt::format("{}: {}", e.name, e.message);
}

Message method_call(std::string destination, std::string path, std::string interface,
                    std::string member, std::vector<Value> args) {
    Message m;
    m.type = MessageType::MethodCall;
    m.destination = std::move(destination);
    m.path = std::move(path);
    m.interface = std::move(interface);
    m.member = std::move(member);
    m.args = std::move(args);
    return m;
}

Message signal(std::string path, std::string interface, std::string member,
               std::vector<Value> args) {
    Message m;
    m.type = MessageType::Signal;
    m.path = std::move(path);
    m.interface = std::move(interface);
    m.member = std::move(member);
    m.args = std::move(args);
    return m;
}

// Only a string first argument becomes the message text; a reply whose first argument is another
// type yields an Error with an empty message.
Error error_of(const Message& reply) {
    Error e{reply.error_name, {}};
    if (!reply.args.empty())
        if (const auto* s = std::get_if<std::string>(&reply.args.front().v)) e.message = *s;
    return e;
}

namespace detail {

namespace {

// Every encoding failure made here carries the InvalidArgs name, including libdbus's out-of-memory
// failures.
Error invalid(std::string what) {
    return Error{std::string(kErrorInvalidArgs), std::move(what)};
}

// An embedded NUL is rejected first because c_str() would cut the text there and libdbus would
// validate and send a shorter string than the value holds.
bool valid_text(const std::string& s) {
    return std::memchr(s.data(), 0, s.size()) == nullptr && dbus_validate_utf8(s.c_str(), nullptr);
}

// An empty string is refused up front; the libdbus check accepts exactly one complete type, so
// "ai" passes but "ii" does not.
bool valid_single_signature(const std::string& s) {
    return !s.empty() && dbus_signature_validate_single(s.c_str(), nullptr);
}

// Declared ahead because Appender's container cases recurse back into append for each item.
Result<void> append(DBusMessageIter& it, const Value& value);

// On a failing body the half-built container is abandoned, not closed, so the parent iterator is
// left in a state libdbus accepts; close is reached only after body succeeded.
Result<void> append_container_items(DBusMessageIter& it, int type, const char* sig, auto&& body) {
    DBusMessageIter sub;
    if (!dbus_message_iter_open_container(&it, type, sig, &sub))
        return std::unexpected(invalid("out of memory"));
    auto r = body(sub);
    if (!r) {
        dbus_message_iter_abandon_container(&it, &sub);
        return r;
    }
    if (!dbus_message_iter_close_container(&it, &sub))
        return std::unexpected(invalid("out of memory"));
    return {};
}

// libdbus takes the address of the value, so v is a local copy; for strings T is const char*, and
// libdbus receives a pointer to that pointer.
template <class T>
Result<void> append_basic(DBusMessageIter& it, int type, T v) {
    if (!dbus_message_iter_append_basic(&it, type, &v))
        return std::unexpected(invalid("out of memory"));
    return {};
}

// One overload per Value alternative, chosen by std::visit in append; booleans and 64-bit integers
// go through libdbus's own typedefs so the stored width matches what libdbus reads.
struct Appender {
    DBusMessageIter& it;
    Result<void> operator()(std::uint8_t v) const { return append_basic(it, DBUS_TYPE_BYTE, v); }
    Result<void> operator()(bool v) const {
        return append_basic<dbus_bool_t>(it, DBUS_TYPE_BOOLEAN, v ? TRUE : FALSE);
    }
    Result<void> operator()(std::int16_t v) const { return append_basic(it, DBUS_TYPE_INT16, v); }
    Result<void> operator()(std::uint16_t v) const { return append_basic(it, DBUS_TYPE_UINT16, v); }
    Result<void> operator()(std::int32_t v) const { return append_basic(it, DBUS_TYPE_INT32, v); }
    Result<void> operator()(std::uint32_t v) const { return append_basic(it, DBUS_TYPE_UINT32, v); }
    Result<void> operator()(std::int64_t v) const {
        return append_basic<dbus_int64_t>(it, DBUS_TYPE_INT64, v);
    }
    Result<void> operator()(std::uint64_t v) const {
        return append_basic<dbus_uint64_t>(it, DBUS_TYPE_UINT64, v);
    }
    Result<void> operator()(double v) const { return append_basic(it, DBUS_TYPE_DOUBLE, v); }
    Result<void> operator()(const std::string& s) const {
        if (!valid_text(s)) return std::unexpected(invalid("string is not valid UTF-8"));
        return append_basic(it, DBUS_TYPE_STRING, s.c_str());
    }
    Result<void> operator()(const ObjectPath& p) const {
        if (!valid_text(p.path) || !dbus_validate_path(p.path.c_str(), nullptr))
            return std::unexpected(invalid(fmt::format("invalid object path '{}'", p.path)));
        return append_basic(it, DBUS_TYPE_OBJECT_PATH, p.path.c_str());
    }
    Result<void> operator()(const Signature& s) const {
        if (!valid_text(s.text) || !dbus_signature_validate(s.text.c_str(), nullptr))
            return std::unexpected(invalid("invalid signature"));
        return append_basic(it, DBUS_TYPE_SIGNATURE, s.text.c_str());
    }
    Result<void> operator()(const UnixFd& f) const {
        // A negative descriptor means the UnixFd holds none, and it is refused before libdbus sees
        // it.
        if (f.get() < 0) return std::unexpected(invalid("no file descriptor"));
        return append_basic(it, DBUS_TYPE_UNIX_FD, f.get());
    }
    // The whole byte vector goes in one fixed-array append instead of one call per byte; its
    // length is cast to int for libdbus.
    Result<void> operator()(const Bytes& b) const {
        return append_container_items(
            it, DBUS_TYPE_ARRAY, "y", [&](DBusMessageIter& sub) -> Result<void> {
                const std::uint8_t* p = b.data();
                if (!dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &p,
                                                          static_cast<int>(b.size())))
                    return std::unexpected(invalid("out of memory"));
                return {};
            });
    }
    Result<void> operator()(const ArrayValue& a) const {
        // The element must be one complete type and not a dict entry, since dicts go only through
        // DictValue; every item's signature_of must equal it, so an int32 item in an "s" array
        // fails.
        if (!valid_single_signature(a.element_signature) || a.element_signature[0] == '{')
            return std::unexpected(invalid("invalid array element signature"));
        return append_container_items(
            it, DBUS_TYPE_ARRAY, a.element_signature.c_str(),
            [&](DBusMessageIter& sub) -> Result<void> {
                for (const auto& item : a.items) {
                    if (signature_of(item) != a.element_signature)
                        return std::unexpected(invalid("array item of another type"));
                    if (auto r = append(sub, item); !r) return r;
                }
                return {};
            });
    }
    Result<void> operator()(const StructValue& s) const {
        // D-Bus has no empty structure type, so a StructValue without fields is refused rather
        // than passed on.
        if (s.fields.empty()) return std::unexpected(invalid("empty structure"));
        return append_container_items(it, DBUS_TYPE_STRUCT, nullptr,
                                      [&](DBusMessageIter& sub) -> Result<void> {
                                          for (const auto& f : s.fields)
                                              if (auto r = append(sub, f); !r) return r;
                                          return {};
                                      });
    }
    Result<void> operator()(const DictValue& d) const {
        // Key "s" and value "v" give entry "{sv}"; the key must be one basic type code, and
        // validating "a{sv}" as one complete type also rejects an empty or multi-type value
        // signature.
        const std::string entry = "{" + d.key_signature + d.value_signature + "}";
        if (d.key_signature.size() != 1 || !dbus_type_is_basic(d.key_signature[0]) ||
            !valid_single_signature("a" + entry))
            return std::unexpected(invalid("invalid dictionary signature"));
        return append_container_items(
            it, DBUS_TYPE_ARRAY, entry.c_str(), [&](DBusMessageIter& sub) -> Result<void> {
                for (const auto& e : d.entries) {
                    if (signature_of(e.key) != d.key_signature ||
                        signature_of(e.value) != d.value_signature)
                        return std::unexpected(invalid("dictionary entry of another type"));
                    auto r = append_container_items(sub, DBUS_TYPE_DICT_ENTRY, nullptr,
                                                    [&](DBusMessageIter& pair) -> Result<void> {
                                                        if (auto k = append(pair, e.key); !k)
                                                            return k;
                                                        return append(pair, e.value);
                                                    });
                    if (!r) return r;
                }
                return {};
            });
    }
    Result<void> operator()(const VariantValue& v) const {
        // The signature is derived from the inner value, e.g. an int32 inner gives "i"; a variant
        // with no inner value is refused.
        if (!v.inner) return std::unexpected(invalid("empty variant"));
        const std::string sig = signature_of(*v.inner);
        if (!valid_single_signature(sig)) return std::unexpected(invalid("invalid variant"));
        return append_container_items(it, DBUS_TYPE_VARIANT, sig.c_str(),
                                      [&](DBusMessageIter& sub) { return append(sub, *v.inner); });
    }
};

Result<void> append(DBusMessageIter& it, const Value& value) {
    return std::visit(Appender{it}, value.v);
}

// The caller has already read the type code, so T must match the wire type; this is why booleans
// are read as dbus_bool_t and then compared with zero.
template <class T>
T get_basic(DBusMessageIter& it) {
    T v{};
    dbus_message_iter_get_basic(&it, &v);
    return v;
}

// libdbus allocates the signature text, which must be released with dbus_free after the copy; a
// null result becomes an empty string.
std::string iter_signature(DBusMessageIter& it) {
    char* sig = dbus_message_iter_get_signature(&it);
    std::string out = sig ? sig : "";
    dbus_free(sig);
    return out;
}

// Reads the value under the iterator without advancing it; each caller moves on with
// dbus_message_iter_next. An unknown type code gives a default Value.
Value read(DBusMessageIter& it) {
    switch (dbus_message_iter_get_arg_type(&it)) {
        case DBUS_TYPE_BYTE:
            return get_basic<std::uint8_t>(it);
        case DBUS_TYPE_BOOLEAN:
            return get_basic<dbus_bool_t>(it) != 0;
        case DBUS_TYPE_INT16:
            return get_basic<std::int16_t>(it);
        case DBUS_TYPE_UINT16:
            return get_basic<std::uint16_t>(it);
        case DBUS_TYPE_INT32:
            return get_basic<std::int32_t>(it);
        case DBUS_TYPE_UINT32:
            return get_basic<std::uint32_t>(it);
        case DBUS_TYPE_INT64:
            return static_cast<std::int64_t>(get_basic<dbus_int64_t>(it));
        case DBUS_TYPE_UINT64:
            return static_cast<std::uint64_t>(get_basic<dbus_uint64_t>(it));
        case DBUS_TYPE_DOUBLE:
            return get_basic<double>(it);
        case DBUS_TYPE_STRING:
            return std::string(get_basic<const char*>(it));
        case DBUS_TYPE_OBJECT_PATH:
            return ObjectPath{get_basic<const char*>(it)};
        case DBUS_TYPE_SIGNATURE:
            return Signature{get_basic<const char*>(it)};
        case DBUS_TYPE_UNIX_FD:
            return UnixFd(get_basic<int>(it));
        case DBUS_TYPE_VARIANT: {
            DBusMessageIter sub;
            dbus_message_iter_recurse(&it, &sub);
            return variant(read(sub));
        }
        case DBUS_TYPE_STRUCT: {
            DBusMessageIter sub;
            dbus_message_iter_recurse(&it, &sub);
            StructValue s;
            while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
                s.fields.push_back(read(sub));
                dbus_message_iter_next(&sub);
            }
            return s;
        }
        case DBUS_TYPE_ARRAY: {
            // The signature is taken before recursing; "a{sv}" yields key substr(2,1) = "s" and
            // value substr(3, 5-4) = "v", while "ai" yields element substr(1) = "i".
            const std::string sig = iter_signature(it);
            DBusMessageIter sub;
            dbus_message_iter_recurse(&it, &sub);
            const int element = dbus_message_iter_get_element_type(&it);
            // A byte array is read in one call; with n of 0 the pointer is not used, so an empty
            // array gives empty Bytes.
            if (element == DBUS_TYPE_BYTE) {
                const std::uint8_t* p = nullptr;
                int n = 0;
                dbus_message_iter_get_fixed_array(&sub, &p, &n);
                return n > 0 ? Bytes(p, p + n) : Bytes{};
            }
            if (element == DBUS_TYPE_DICT_ENTRY) {
                // "a{" key value "}": the key is one basic type code.
                DictValue d{sig.substr(2, 1), sig.substr(3, sig.size() - 4), {}};
                while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY) {
                    DBusMessageIter pair;
                    dbus_message_iter_recurse(&sub, &pair);
                    DictEntry e;
                    e.key = read(pair);
                    dbus_message_iter_next(&pair);
                    e.value = read(pair);
                    d.entries.push_back(std::move(e));
                    dbus_message_iter_next(&sub);
                }
                return d;
            }
            // The element signature is everything after the leading 'a', e.g. "a(is)" gives
            // "(is)", so an empty array still keeps its type.
            ArrayValue a{sig.substr(1), {}};
            while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
                a.items.push_back(read(sub));
                dbus_message_iter_next(&sub);
            }
            return a;
        }
        default:
            return Value{};
    }
}

// Empty header fields are passed as null so libdbus leaves them unset, e.g. a method call without
// destination or interface.
const char* or_null(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

// Each header field, when present, must be valid text and pass the libdbus validator for its kind;
// empty fields pass here and are required per message type in to_libdbus.
bool valid_name_fields(const Message& m) {
    auto ok = [](const std::string& s, auto validate) {
        return s.empty() || (valid_text(s) && validate(s.c_str(), nullptr));
    };
    return ok(m.destination, dbus_validate_bus_name) && ok(m.path, dbus_validate_path) &&
           ok(m.interface, dbus_validate_interface) && ok(m.member, dbus_validate_member) &&
           ok(m.error_name, dbus_validate_error_name);
}

}  // namespace

// The name falls back to Failed when the DBusError carries none; the error is freed here, so the
// caller must not free it again.
Error take_error(DBusError& error) {
    Error e{error.name ? error.name : std::string(kErrorFailed),
            error.message ? error.message : ""};
    dbus_error_free(&error);
    return e;
}

// Arguments are appended in order; the first failure is returned at once, leaving earlier
// arguments in the target, which to_libdbus then drops with the whole message.
Result<void> append_args(DBusMessage* target, const std::vector<Value>& args) {
    DBusMessageIter it;
    dbus_message_iter_init_append(target, &it);
    for (const auto& a : args)
        if (auto r = append(it, a); !r) return r;
    return {};
}

// Checks run before anything is built; once msg holds a message, any later failure returns an
// error and MessagePtr unrefs the partial message.
Result<MessagePtr> to_libdbus(const Message& m) {
    if (!valid_name_fields(m)) return std::unexpected(invalid("invalid name or path"));
    MessagePtr msg;
    switch (m.type) {
        case MessageType::MethodCall:
            // A method call needs a path and a member; destination and interface may be absent and
            // go to libdbus as null.
            if (m.path.empty() || m.member.empty())
                return std::unexpected(invalid("a method call needs a path and a member"));
            msg.reset(dbus_message_new_method_call(or_null(m.destination), m.path.c_str(),
                                                   or_null(m.interface), m.member.c_str()));
            break;
        case MessageType::Signal:
            if (m.path.empty() || m.interface.empty() || m.member.empty())
                return std::unexpected(invalid("a signal needs a path, interface and member"));
            msg.reset(
                dbus_message_new_signal(m.path.c_str(), m.interface.c_str(), m.member.c_str()));
            // dbus_message_new_signal takes no destination, so one that is given is set on the
            // built message afterwards.
            if (msg && !m.destination.empty())
                dbus_message_set_destination(msg.get(), m.destination.c_str());
            break;
        case MessageType::MethodReturn:
        case MessageType::Error:
            // Replies are built from a bare message with the fields set by hand, because no
            // incoming DBusMessage is at hand here; the reply serial is copied as given.
            msg.reset(dbus_message_new(m.type == MessageType::Error
                                           ? DBUS_MESSAGE_TYPE_ERROR
                                           : DBUS_MESSAGE_TYPE_METHOD_RETURN));
            if (msg) {
                if (m.type == MessageType::Error &&
                    (m.error_name.empty() ||
                     !dbus_message_set_error_name(msg.get(), m.error_name.c_str())))
                    return std::unexpected(invalid("an error needs a name"));
                if (!m.destination.empty())
                    dbus_message_set_destination(msg.get(), m.destination.c_str());
                dbus_message_set_reply_serial(msg.get(), m.reply_serial);
            }
            break;
    }
    if (!msg) return std::unexpected(invalid("out of memory"));
    if (m.no_reply) dbus_message_set_no_reply(msg.get(), TRUE);
    // A serial of 0 is left unset, so libdbus can assign one itself.
    if (m.serial != 0) dbus_message_set_serial(msg.get(), m.serial);
    if (auto r = append_args(msg.get(), m.args); !r) return std::unexpected(r.error());
    return msg;
}

Message from_libdbus(DBusMessage* msg) {
    Message m;
    // The cast holds because MessageType's values are the D-Bus wire codes 1 to 4; header fields
    // libdbus reports as null become empty strings.
    m.type = static_cast<MessageType>(dbus_message_get_type(msg));
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    m.destination = text(dbus_message_get_destination(msg));
    m.path = text(dbus_message_get_path(msg));
    m.interface = text(dbus_message_get_interface(msg));
    m.member = text(dbus_message_get_member(msg));
    m.sender = text(dbus_message_get_sender(msg));
    m.error_name = text(dbus_message_get_error_name(msg));
    m.serial = dbus_message_get_serial(msg);
    m.reply_serial = dbus_message_get_reply_serial(msg);
    m.no_reply = dbus_message_get_no_reply(msg) != 0;
    DBusMessageIter it;
    // dbus_message_iter_init returns false for a message without arguments, which leaves args
    // empty.
    if (dbus_message_iter_init(msg, &it)) {
        while (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INVALID) {
            m.args.push_back(read(it));
            dbus_message_iter_next(&it);
        }
    }
    return m;
}

}  // namespace detail

Result<Bytes> marshal(const Message& message) {
    Message copy = message;
    // dbus_message_marshal needs a serial, so the copy gets 1 when the message has 0; the caller's
    // message is left unchanged.
    if (copy.serial == 0) copy.serial = 1;
    auto msg = detail::to_libdbus(copy);
    if (!msg) return std::unexpected(msg.error());
    char* buf = nullptr;
    int len = 0;
    if (!dbus_message_marshal(msg->get(), &buf, &len))
        return std::unexpected(Error{std::string(kErrorFailed), "cannot marshal"});
    // The buffer belongs to libdbus: it is copied into Bytes and then released with dbus_free.
    Bytes out(reinterpret_cast<std::uint8_t*>(buf), reinterpret_cast<std::uint8_t*>(buf) + len);
    dbus_free(buf);
    return out;
}

Result<Message> demarshal(vorlane_core::ByteView bytes) {
    // libdbus aborts the process on a null buffer; no message is shorter than its fixed header.
    if (bytes.size() < DBUS_MINIMUM_HEADER_SIZE)
        return std::unexpected(Error{std::string(kErrorInvalidArgs), "message too short"});
    // The upper bound also keeps the size within range of the int cast passed to libdbus below.
    if (bytes.size() > static_cast<std::size_t>(DBUS_MAXIMUM_MESSAGE_LENGTH))
        return std::unexpected(Error{std::string(kErrorInvalidArgs), "message too long"});
    DBusError err;
    dbus_error_init(&err);
    detail::MessagePtr msg(dbus_message_demarshal(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<int>(bytes.size()), &err));
    if (!msg) {
        if (dbus_error_is_set(&err)) return std::unexpected(detail::take_error(err));
        // When libdbus returns no message without setting an error, the bytes are reported as
        // InvalidArgs with a generic text.
        return std::unexpected(Error{std::string(kErrorInvalidArgs), "not a message"});
    }
    return detail::from_libdbus(msg.get());
}

}  // namespace vorlane_std::dbus
