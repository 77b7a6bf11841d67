// The bridge between Message / Value and libdbus's DBusMessage. Only the bus layer's own
// sources include this header (it brings in libdbus).
#pragma once

#include <memory>

#include <dbus/dbus.h>

#include "std/src/dbus/message.hpp"

namespace vorlane_std::dbus::detail {

struct MessageUnref {
    void operator()(DBusMessage* m) const {
        if (m) dbus_message_unref(m);
    }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// A new libdbus message carrying `message`; InvalidArgs when a name, path or value cannot go
// on the wire (checked here: libdbus aborts the process on such input).
Result<MessagePtr> to_libdbus(const Message& message);
// Appends `args` to a message under construction.
Result<void> append_args(DBusMessage* target, const std::vector<Value>& args);
// The plain-data form of a received message (fds are duplicated into owned values).
Message from_libdbus(DBusMessage* message);
// The error held by a DBusError (which it frees).
Error take_error(DBusError& error);

}  // namespace vorlane_std::dbus::detail
