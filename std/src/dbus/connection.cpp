/*
 * Connects a D-Bus client to an asio executor by running libdbus's watches, timeouts and
 * dispatching on one strand, and turns its replies, signals and incoming method calls into
 * awaitable results and callbacks. ConnectionImpl owns the libdbus connection and every record
 * libdbus asks it to keep, and all libdbus work is posted onto its strand. Awaited calls travel
 * from await_call through start_call to a PendingOp, which completes once on the caller's
 * executor. Incoming traffic enters through filter, which fans signals out to subscriptions and
 * routes method calls to exported objects whose handlers answer through a Responder. The
 * subscription, object and name-owner tables are shared with callers on other threads and are
 * guarded by one mutex.
 */
#include "std/src/dbus/connection.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "std/src/dbus/libdbus.hpp"

namespace vorlane_std::dbus {

namespace {

constexpr std::string_view kBusName = "org.freedesktop.DBus";
constexpr std::string_view kBusPath = "/org/freedesktop/DBus";
// Used for every call this file makes to the bus itself: Hello, AddMatch, GetNameOwner and
// RequestName.
constexpr std::chrono::milliseconds kBusCallTimeout{25000};
// Messages dispatched per turn of the strand before others get their turn.
constexpr int kDispatchBatch = 64;

// Builds a local Error from an error name and a message, for failures this layer reports without a
// reply from the bus.
Error layer_error(std::string_view name, std::string text) {
    return Error{std::string(name), std::move(text)};
}

// True only for paths strictly below root: with root "/a", "/a/b" matches, while "/a" itself and
// "/ab" do not. With root "/" every path except "/" matches.
bool path_below(std::string_view path, std::string_view root) {
    if (root == "/") return path != "/";
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

// The completion of one awaited call, type-erased; completed once, on the strand.
struct PendingOp {
    // Moved out before it runs, so it can run at most once and may drop the last reference to this
    // op.
    std::move_only_function<void(std::error_code, Result<Message>)> complete;
    DBusPendingCall* pending = nullptr;
    bool done = false;

    // Idempotent: a cancel and a reply that race each call this, and only the first reaches
    // complete. The libdbus pending call is released here, so later notify callbacks find
    // op->pending null.
    void finish(std::error_code ec, Result<Message> r) {
        if (done) return;
        done = true;
        if (pending) {
            dbus_pending_call_unref(pending);
            pending = nullptr;
        }
        auto c = std::move(complete);
        c(ec, std::move(r));
    }
};

// Held by shared_ptr so a signal already matched keeps its subscription alive even if the
// Registration erases it while the callback runs.
struct Subscription {
    MatchRule rule;
    std::function<void(const Message&)> on_signal;
};

// Path kept beside the definition so GetManagedObjects can name each child object it lists.
struct Exported {
    std::string path;
    ObjectDef def;
};

// Owned by shared_ptr: Connection, posted handlers and responders hold it, so libdbus is closed
// only when the last of them lets go. Everything touching conn or the watch and timeout records
// runs on strand.
class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
public:
    explicit ConnectionImpl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    // Runs once no posted handler holds the object any more, which is why Connection's destructor
    // only posts work and lets go.
    ~ConnectionImpl() {
        if (conn) {
            // Taking the functions away first removes every watch and timeout through them,
            // while this object still exists; libdbus calls nothing of ours afterwards.
            dbus_connection_remove_filter(conn, &ConnectionImpl::filter, this);
            dbus_connection_set_watch_functions(conn, nullptr, nullptr, nullptr, nullptr, nullptr);
            dbus_connection_set_timeout_functions(conn, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr);
            dbus_connection_set_dispatch_status_function(conn, nullptr, nullptr, nullptr);
            dbus_connection_set_wakeup_main_function(conn, nullptr, nullptr, nullptr);
            dbus_connection_close(conn);
            dbus_connection_unref(conn);
        }
        // The descriptors belong to libdbus, so they are released rather than closed when their
        // asio wrappers die.
        for (auto& [fd, d] : descriptors)
            if (d.sd) d.sd->release();
    }

    // --- libdbus main-loop integration (all on the strand) ---

    struct WatchRec {
        DBusWatch* watch = nullptr;
        int fd = -1;
        // Set while an async_wait is outstanding, so repeated arm_watch and toggle calls never
        // start a second wait on the same record.
        bool waiting = false;
        // Shared with the pending wait, which checks it before touching the record, because
        // remove_watch may delete the record before the wait completes.
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    };
    struct Descriptor {
        // One asio descriptor per fd, shared by every watch on that fd; users counts those
        // watches, and the wrapper is released when the last one is removed.
        std::unique_ptr<asio::posix::stream_descriptor> sd;
        int users = 0;
    };
    struct TimeoutRec {
        DBusTimeout* timeout = nullptr;
        std::unique_ptr<asio::steady_timer> timer;
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
        // Bumped on every re-arm, so a wait already queued before a cancel sees a different number
        // and does nothing.
        std::uint64_t generation = 0;
    };

    // Starts one wait for the watch's readiness. The result is handed to libdbus, then the wait is
    // re-armed and the data dispatched.
    void arm_watch(WatchRec* rec) {
        // Disabled watches are left idle; toggle_watch calls this again when libdbus enables them.
        if (rec->waiting || !dbus_watch_get_enabled(rec->watch)) return;
        auto& d = descriptors[rec->fd];
        const unsigned flags = dbus_watch_get_flags(rec->watch);
        rec->waiting = true;
        auto self = weak_from_this();
        auto alive = rec->alive;
        // A watch asking for writability waits for write, otherwise for read. libdbus keeps
        // separate watches for each direction on one fd.
        auto wait = (flags & DBUS_WATCH_WRITABLE) ? asio::posix::descriptor_base::wait_write
                                                  : asio::posix::descriptor_base::wait_read;
        d.sd->async_wait(wait, asio::bind_executor(strand, [self, alive, rec](std::error_code ec) {
                             auto strong = self.lock();
                             // The order matters: alive is read before rec, which may already have
                             // been deleted by remove_watch.
                             if (!strong || !*alive) return;
                             rec->waiting = false;
                             if (!dbus_watch_get_enabled(rec->watch)) return;
                             if (!ec) {
                                 // dbus_watch_handle may call remove_watch, which clears alive and
                                 // deletes rec, so the re-arm below checks alive first.
                                 dbus_watch_handle(rec->watch, dbus_watch_get_flags(rec->watch));
                                 // What was read is dispatched in this turn of the strand
                                 // rather than the next: one hop less per reply.
                                 if (*alive) strong->arm_watch(rec);
                                 strong->dispatch_now();
                                 return;
                             } else if (ec != asio::error::operation_aborted) {
                                 // Any failure other than a cancel is reported to libdbus as an
                                 // error on the watch, and a dispatch is queued for what that
                                 // produces.
                                 dbus_watch_handle(rec->watch, DBUS_WATCH_ERROR);
                                 strong->schedule_dispatch();
                                 return;
                             }
                             // The watch may have gone inside dbus_watch_handle.
                             if (*alive) strong->arm_watch(rec);
                         }));
    }

    // Called by libdbus, on the strand, when it wants an fd watched. The record is attached to the
    // watch so remove and toggle can find it again.
    static dbus_bool_t add_watch(DBusWatch* watch, void* data) {
        auto* impl = static_cast<ConnectionImpl*>(data);
        auto* rec = new WatchRec{watch, dbus_watch_get_unix_fd(watch)};
        dbus_watch_set_data(watch, rec, nullptr);
        auto& d = impl->descriptors[rec->fd];
        // A second watch on an fd already known reuses its descriptor instead of wrapping the same
        // fd twice.
        if (!d.sd) d.sd = std::make_unique<asio::posix::stream_descriptor>(impl->strand, rec->fd);
        ++d.users;
        impl->arm_watch(rec);
        return TRUE;
    }
    // Detaches and frees the record. Marking alive false first makes any wait still queued on the
    // strand return without touching it.
    static void remove_watch(DBusWatch* watch, void* data) {
        auto* impl = static_cast<ConnectionImpl*>(data);
        auto* rec = static_cast<WatchRec*>(dbus_watch_get_data(watch));
        if (!rec) return;
        dbus_watch_set_data(watch, nullptr, nullptr);
        *rec->alive = false;
        auto it = impl->descriptors.find(rec->fd);
        // Only the last watch on an fd cancels the outstanding waits and releases the fd; others
        // leave the shared descriptor running.
        if (it != impl->descriptors.end() && --it->second.users == 0) {
            // The fd is libdbus's: hand it back rather than close it.
            std::error_code ignored;
            it->second.sd->cancel(ignored);
            it->second.sd->release();
            impl->descriptors.erase(it);
        }
        // Pending waits look at `alive` before they touch the record.
        delete rec;
    }
    // libdbus changed the watch's enabled state. Arming a disabled watch returns at once, and an
    // already waiting one is left as it is.
    static void toggle_watch(DBusWatch* watch, void* data) {
        auto* impl = static_cast<ConnectionImpl*>(data);
        if (auto* rec = static_cast<WatchRec*>(dbus_watch_get_data(watch))) impl->arm_watch(rec);
    }

    // Restarts the timer from the timeout's current interval, or only stops it when the timeout is
    // disabled.
    void arm_timeout(TimeoutRec* rec) {
        // Bumped before the cancel, so a completion already queued from the old wait is told apart
        // by its generation even if it carries no error.
        ++rec->generation;
        rec->timer->cancel();
        if (!dbus_timeout_get_enabled(rec->timeout)) return;
        rec->timer->expires_after(
            std::chrono::milliseconds(dbus_timeout_get_interval(rec->timeout)));
        auto self = weak_from_this();
        auto alive = rec->alive;
        const auto generation = rec->generation;
        rec->timer->async_wait(
            asio::bind_executor(strand, [self, alive, rec, generation](std::error_code ec) {
                auto impl = self.lock();
                // alive is read before rec, which may already have been freed; with two toggles
                // the first wait sees generation 1 against 2 and returns.
                if (!impl || !*alive || ec || rec->generation != generation) return;
                dbus_timeout_handle(rec->timeout);
                impl->schedule_dispatch();
                // libdbus timeouts repeat until removed or disabled.
                if (*alive && rec->generation == generation) impl->arm_timeout(rec);
            }));
    }
    // The timer runs on the strand, so its completions run there beside the watch handlers.
    static dbus_bool_t add_timeout(DBusTimeout* timeout, void* data) {
        auto* impl = static_cast<ConnectionImpl*>(data);
        auto* rec = new TimeoutRec{timeout, std::make_unique<asio::steady_timer>(impl->strand)};
        dbus_timeout_set_data(timeout, rec, nullptr);
        impl->arm_timeout(rec);
        return TRUE;
    }
    // Deleting the record destroys its timer, which aborts the wait; alive is cleared first
    // because that completion may run later.
    static void remove_timeout(DBusTimeout* timeout, void*) {
        auto* rec = static_cast<TimeoutRec*>(dbus_timeout_get_data(timeout));
        if (!rec) return;
        dbus_timeout_set_data(timeout, nullptr, nullptr);
        *rec->alive = false;
        delete rec;
    }
    // Re-arming also picks up a changed interval or enabled state.
    static void toggle_timeout(DBusTimeout* timeout, void* data) {
        auto* impl = static_cast<ConnectionImpl*>(data);
        if (auto* rec = static_cast<TimeoutRec*>(dbus_timeout_get_data(timeout)))
            impl->arm_timeout(rec);
    }

    // Coalesces requests: at most one run_dispatch is queued at a time, and none once conn is
    // gone.
    void schedule_dispatch() {
        if (dispatch_scheduled || !conn) return;
        dispatch_scheduled = true;
        asio::post(strand, [self = shared_from_this()] { self->run_dispatch(); });
    }
    // Dispatches inline on the current strand turn. Once the batch of 64 is used up with data
    // still queued, the rest is left to a posted run.
    void dispatch_now() {
        if (!conn) return;
        for (int i = 0; i < kDispatchBatch; ++i)
            if (dbus_connection_dispatch(conn) != DBUS_DISPATCH_DATA_REMAINS) return;
        schedule_dispatch();
    }
    // The flag is cleared before dispatching, so a dispatch_status callback during this run can
    // queue the next run.
    void run_dispatch() {
        dispatch_scheduled = false;
        for (int i = 0; i < kDispatchBatch; ++i)
            if (dbus_connection_dispatch(conn) != DBUS_DISPATCH_DATA_REMAINS) return;
        schedule_dispatch();
    }
    // libdbus reports newly queued messages here; a dispatch is queued only when data remains.
    static void dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
        auto* impl = static_cast<ConnectionImpl*>(data);
        if (status == DBUS_DISPATCH_DATA_REMAINS) impl->schedule_dispatch();
    }
    // libdbus asks its main loop to wake, which here means running dispatch on the strand.
    static void wakeup_main(void* data) { static_cast<ConnectionImpl*>(data)->schedule_dispatch(); }

    // --- incoming messages ---

    static DBusHandlerResult filter(DBusConnection*, DBusMessage* msg, void* data) {
        auto* impl = static_cast<ConnectionImpl*>(data);
        // Signals are passed on as not handled, so libdbus's other handlers still see them after
        // the subscriptions have run.
        const int type = dbus_message_get_type(msg);
        if (type == DBUS_MESSAGE_TYPE_SIGNAL) {
            impl->on_signal(msg);
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        if (type == DBUS_MESSAGE_TYPE_METHOD_CALL) return impl->on_method_call(msg);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    // An empty wanted sender accepts any sender. A unique name (leading ':') and the bus's own
    // name compare directly. A well-known name matches only if it was tracked and its recorded
    // owner equals the sender, so an untracked name never matches.
    bool sender_matches(const std::string& wanted, const std::string& sender) const {
        if (wanted.empty()) return true;
        if (wanted.starts_with(':')) return wanted == sender;
        if (wanted == kBusName) return sender == kBusName;
        std::lock_guard lock(mu);
        auto it = owners.find(wanted);
        return it != owners.end() && !it->second.empty() && it->second == sender;
    }

    // Each empty rule field is a wildcard. path_namespace accepts the path itself or any path
    // below it, and arg0 must be a string first argument equal to it.
    static bool rule_matches(const MatchRule& r, const Message& m) {
        if (!r.path.empty() && r.path != m.path) return false;
        if (!r.path_namespace.empty() && r.path_namespace != m.path &&
            !path_below(m.path, r.path_namespace))
            return false;
        if (!r.interface.empty() && r.interface != m.interface) return false;
        if (!r.member.empty() && r.member != m.member) return false;
        if (!r.arg0.empty()) {
            if (m.args.empty()) return false;
            const auto* s = std::get_if<std::string>(&m.args.front().v);
            if (!s || *s != r.arg0) return false;
        }
        return true;
    }

    void on_signal(DBusMessage* msg) {
        const Message m = detail::from_libdbus(msg);
        // Keeps the owner table current: only names already entered by track_name are updated, and
        // an empty new owner records that the name was dropped.
        if (m.interface == kBusName && m.member == "NameOwnerChanged" && m.sender == kBusName &&
            m.args.size() == 3) {
            const auto* name = std::get_if<std::string>(&m.args[0].v);
            const auto* owner = std::get_if<std::string>(&m.args[2].v);
            if (name && owner) {
                std::lock_guard lock(mu);
                if (auto it = owners.find(*name); it != owners.end()) it->second = *owner;
            }
        }
        // Once libdbus reports the local disconnect, connected() answers false.
        if (m.interface == "org.freedesktop.DBus.Local" && m.member == "Disconnected")
            is_connected = false;
        // libdbus is C: nothing may unwind through it.
        auto guarded = [&](const std::function<void(const Message&)>& fn) {
            try {
                fn(m);
            } catch (...) {
            }
        };
        // Matches are copied under the lock and run after it is released, because sender_matches
        // and the callbacks may take mu themselves.
        std::vector<std::shared_ptr<Subscription>> hits;
        {
            std::lock_guard lock(mu);
            for (const auto& [id, sub] : subscriptions)
                if (rule_matches(sub->rule, m)) hits.push_back(sub);
        }
        for (const auto& sub : hits)
            if (sender_matches(sub->rule.sender, m.sender)) guarded(sub->on_signal);
    }

    // A call that asked for no reply gets none. If libdbus cannot build the error message, nothing
    // is sent.
    void reply_error(DBusMessage* call, std::string_view name, const std::string& text) {
        if (dbus_message_get_no_reply(call)) return;
        detail::MessagePtr reply(
            dbus_message_new_error(call, std::string(name).c_str(), text.c_str()));
        if (reply) dbus_connection_send(conn, reply.get(), nullptr);
    }
    void reply_values(DBusMessage* call, const std::vector<Value>& args) {
        if (dbus_message_get_no_reply(call)) return;
        detail::MessagePtr reply(dbus_message_new_method_return(call));
        if (!reply) return;
        // If the values cannot be appended, the caller gets the append failure as an error reply
        // instead of a partial answer.
        if (auto r = detail::append_args(reply.get(), args); !r) {
            reply_error(call, r.error().name, r.error().message);
            return;
        }
        dbus_connection_send(conn, reply.get(), nullptr);
    }

    static const InterfaceDef* find_interface(const ObjectDef& def, std::string_view name) {
        for (const auto& i : def.interfaces)
            if (i.name == name) return &i;
        return nullptr;
    }
    static const PropertyDef* find_property(const InterfaceDef& iface, std::string_view name) {
        for (const auto& p : iface.properties)
            if (p.name == name) return &p;
        return nullptr;
    }
    // Builds the a{sv} answer of GetAll. Write-only properties and getters that fail are left out
    // instead of failing the whole reply.
    static Value all_properties(const InterfaceDef& iface) {
        DictValue d{"s", "v", {}};
        for (const auto& p : iface.properties) {
            if (!p.get) continue;
            if (auto v = p.get())
                d.entries.push_back(DictEntry{Value(p.name), variant(std::move(*v))});
        }
        return d;
    }
    // Builds the a{sa{sv}} answer listing every interface of one object with its readable
    // properties, as GetManagedObjects needs.
    static Value interfaces_and_properties(const ObjectDef& def) {
        DictValue d{"s", "a{sv}", {}};
        for (const auto& i : def.interfaces)
            d.entries.push_back(DictEntry{Value(i.name), all_properties(i)});
        return d;
    }

    // Only exact paths are served; any other path is not handled, so libdbus answers it. The lock
    // covers only the copy of the shared pointers, so handlers run unlocked.
    DBusHandlerResult on_method_call(DBusMessage* msg) {
        const char* path_c = dbus_message_get_path(msg);
        if (!path_c) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        std::shared_ptr<Exported> object;
        std::vector<std::shared_ptr<Exported>> below;
        const std::string path = path_c;
        {
            std::lock_guard lock(mu);
            auto it = objects.find(path);
            if (it == objects.end()) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            object = it->second;
            // Descendants are gathered only for an object manager, and in path order because
            // objects is a sorted map.
            if (object->def.object_manager)
                for (const auto& [p, o] : objects)
                    if (path_below(p, path)) below.push_back(o);
        }
        const Message call = detail::from_libdbus(msg);
        // An empty allowed_caller admits anyone; otherwise the sender is checked as in
        // sender_matches, so a well-known name must be tracked.
        if (!object->def.allowed_caller.empty() &&
            !sender_matches(object->def.allowed_caller, call.sender)) {
            reply_error(msg, "org.freedesktop.DBus.Error.AccessDenied", "caller not allowed");
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        auto text_arg = [&](std::size_t i) -> const std::string* {
            return i < call.args.size() ? std::get_if<std::string>(&call.args[i].v) : nullptr;
        };
        if (call.interface == kPropertiesInterface) {
            const std::string* iface_name = text_arg(0);
            const InterfaceDef* iface =
                iface_name ? find_interface(object->def, *iface_name) : nullptr;
            // GetAll on an unknown interface answers with an empty dictionary, not an error.
            if (call.member == "GetAll" && iface_name) {
                reply_values(msg,
                             {iface ? all_properties(*iface) : Value(DictValue{"s", "v", {}})});
                return DBUS_HANDLER_RESULT_HANDLED;
            }
            const std::string* prop_name = text_arg(1);
            const PropertyDef* prop =
                iface && prop_name ? find_property(*iface, *prop_name) : nullptr;
            if (call.member == "Get" && prop_name) {
                if (!prop || !prop->get) {
                    reply_error(msg, kErrorInvalidArgs, "No such property '" + *prop_name + "'");
                } else if (auto v = prop->get(); !v) {
                    reply_error(msg, v.error().name, v.error().message);
                } else {
                    reply_values(msg, {variant(std::move(*v))});
                }
                return DBUS_HANDLER_RESULT_HANDLED;
            }
            // Set needs exactly three arguments; the third is a variant and is unwrapped before
            // reaching the setter.
            if (call.member == "Set" && prop_name && call.args.size() == 3) {
                if (!prop)
                    reply_error(msg, kErrorInvalidArgs, "No such property '" + *prop_name + "'");
                else if (!prop->set)
                    reply_error(msg, kErrorPropertyReadOnly,
                                "Property '" + *prop_name + "' is read-only");
                else if (auto r = prop->set(unwrap(call.args[2])); !r)
                    reply_error(msg, r.error().name, r.error().message);
                else
                    reply_values(msg, {});
                return DBUS_HANDLER_RESULT_HANDLED;
            }
            reply_error(msg, kErrorInvalidArgs, "Bad arguments to " + call.member);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        // GetManagedObjects is answered only on objects that declared object_manager; on others it
        // falls through to the method lookup.
        if (call.interface == kObjectManagerInterface && call.member == "GetManagedObjects" &&
            object->def.object_manager) {
            DictValue d{"o", "a{sa{sv}}", {}};
            for (const auto& o : below)
                d.entries.push_back(
                    DictEntry{Value(ObjectPath{o->path}), interfaces_and_properties(o->def)});
            reply_values(msg, {Value(std::move(d))});
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        for (const auto& iface : object->def.interfaces) {
            // A call with no interface goes to the first method of that name in declaration order,
            // across all interfaces.
            if (!call.interface.empty() && iface.name != call.interface) continue;
            for (const auto& m : iface.methods) {
                if (m.name != call.member) continue;
                // The responder holds a reference to the call message, so a handler may answer
                // later from any thread.
                Responder responder(make_responder(msg));
                try {
                    m.handler(call, std::move(responder));
                } catch (...) {
                    // libdbus is C: nothing may unwind through it. A responder the handler
                    // still held answers Failed as it goes.
                }
                return DBUS_HANDLER_RESULT_HANDLED;
            }
        }
        // A method name found on no interface, or an interface not exported here, ends up as
        // UnknownMethod.
        reply_error(msg, kErrorUnknownMethod, "Unknown method " + call.member);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    std::shared_ptr<ResponderState> make_responder(DBusMessage* msg);

    // --- calls ---

    void start_call(const std::shared_ptr<PendingOp>& op, const Message& m,
                    std::chrono::milliseconds timeout) {
        // A cancel posted before this ran has already completed the op, so nothing is sent.
        if (op->done) return;
        if (!conn || !dbus_connection_get_is_connected(conn)) {
            op->finish({}, std::unexpected(layer_error(kErrorDisconnected, "connection closed")));
            return;
        }
        auto msg = detail::to_libdbus(m);
        if (!msg) {
            op->finish({}, std::unexpected(msg.error()));
            return;
        }
        DBusPendingCall* pending = nullptr;
        // Clamped to the range of int: a timeout of 3,000,000,000 ms becomes 2147483647 and a
        // negative one becomes 0.
        const int ms = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 0x7fffffff));
        if (!dbus_connection_send_with_reply(conn, msg->get(), &pending, ms) || !pending) {
            op->finish({}, std::unexpected(layer_error(kErrorDisconnected, "connection closed")));
            return;
        }
        op->pending = pending;
        // libdbus keeps this heap copy of the shared_ptr as user data and deletes it with the free
        // function below, so the op outlives the call.
        auto* holder = new std::shared_ptr<PendingOp>(op);
        dbus_pending_call_set_notify(
            pending,
            [](DBusPendingCall* p, void* data) {
                // A copy is taken because finish may lead libdbus to free the user data this
                // points to.
                auto call = *static_cast<std::shared_ptr<PendingOp>*>(data);
                detail::MessagePtr reply(dbus_pending_call_steal_reply(p));
                // A missing reply becomes NoReply; an error reply becomes its Error, and any other
                // reply is returned as the message.
                if (!reply) {
                    call->finish({}, std::unexpected(layer_error(kErrorNoReply, "no reply")));
                    return;
                }
                Message answer = detail::from_libdbus(reply.get());
                if (answer.type == MessageType::Error)
                    call->finish({}, std::unexpected(error_of(answer)));
                else
                    call->finish({}, std::move(answer));
            },
            holder, [](void* data) { delete static_cast<std::shared_ptr<PendingOp>*>(data); });
    }

    // Cancels the libdbus call so no notify follows, then completes with operation_aborted; a call
    // already finished is left alone.
    void cancel_call(const std::shared_ptr<PendingOp>& op) {
        if (op->done) return;
        if (op->pending) dbus_pending_call_cancel(op->pending);
        op->finish(asio::error::operation_aborted,
                   std::unexpected(layer_error(kErrorFailed, "cancelled")));
    }

    // Conversion errors are returned at once; the send itself happens later on the strand, so
    // success means queued and not delivered.
    Result<void> send(const Message& m) {
        auto msg = detail::to_libdbus(m);
        if (!msg) return std::unexpected(msg.error());
        // The message moves into a shared_ptr because the posted handler is copyable, and it is
        // freed even if the handler never runs.
        asio::post(strand,
                   [self = shared_from_this(),
                    msg = std::shared_ptr<DBusMessage>(msg->release(), detail::MessageUnref{})] {
                       if (self->conn) dbus_connection_send(self->conn, msg.get(), nullptr);
                   });
        return {};
    }

    // Every libdbus call and record below is used only on this strand.
    asio::any_io_executor strand;
    DBusConnection* conn = nullptr;
    std::string unique_name;
    // Whether the connection can pass Unix file descriptors, recorded once Hello has succeeded.
    bool fds = false;
    // Atomic because connected() reads it from any thread while the strand writes it.
    std::atomic<bool> is_connected{false};
    bool dispatch_scheduled = false;
    // Keyed by fd; see Descriptor for how watches share one entry.
    std::unordered_map<int, Descriptor> descriptors;

    // Guards subscriptions, objects, owners and next_id, which callers on other threads change
    // while the strand reads them.
    mutable std::mutex mu;
    std::map<std::uint64_t, std::shared_ptr<Subscription>> subscriptions;
    std::map<std::string, std::shared_ptr<Exported>> objects;
    std::map<std::string, std::string> owners;
    std::uint64_t next_id = 1;
};

// Shared state behind a Responder: one reference to the incoming call, answered at most once.
struct ResponderState {
    std::weak_ptr<ConnectionImpl> impl;
    DBusMessage* call = nullptr;
    bool answered = false;

    // A responder dropped without answering still gives the caller a Failed reply, so every method
    // call receives an answer.
    ~ResponderState() {
        if (!answered) answer(std::nullopt, Error{std::string(kErrorFailed), "no answer"});
    }
    // May run on any thread; the reply itself is posted to the strand. The call reference is taken
    // out here, so it is released exactly once.
    void answer(std::optional<std::vector<Value>> values, std::optional<Error> error) {
        if (answered) return;
        answered = true;
        auto strong = impl.lock();
        DBusMessage* c = std::exchange(call, nullptr);
        // With the connection gone there is nobody to answer through, so only the message
        // reference is dropped.
        if (!strong) {
            dbus_message_unref(c);
            return;
        }
        // Owned by the handler, so that a context destroyed before it runs still frees it.
        std::shared_ptr<DBusMessage> msg(c, detail::MessageUnref{});
        asio::post(strong->strand,
                   [strong, msg, values = std::move(values), error = std::move(error)] {
                       if (!strong->conn) return;
                       if (values)
                           strong->reply_values(msg.get(), *values);
                       else
                           strong->reply_error(msg.get(), error->name, error->message);
                   });
    }
};

// Takes a reference on the call so it outlives libdbus's dispatch of it.
std::shared_ptr<ResponderState> ConnectionImpl::make_responder(DBusMessage* msg) {
    auto s = std::make_shared<ResponderState>();
    s->impl = weak_from_this();
    s->call = dbus_message_ref(msg);
    return s;
}

// Either answer empties state_, so a second reply or fail on the same Responder does nothing.
void Responder::reply(std::vector<Value> args) {
    if (auto s = std::exchange(state_, nullptr)) s->answer(std::move(args), std::nullopt);
}
void Responder::fail(Error error) {
    if (auto s = std::exchange(state_, nullptr)) s->answer(std::nullopt, std::move(error));
}

// Builds the bus's match-rule text from the non-empty fields: path "/x" with member "Foo" gives
// "type='signal',path='/x',member='Foo'".
std::string MatchRule::text() const {
    std::string out = "type='signal'";
    auto add = [&](std::string_view key, const std::string& v) {
        if (!v.empty()) out += fmt::format(",{}='{}'", key, v);
    };
    add("sender", sender);
    add("path", path);
    add("path_namespace", path_namespace);
    add("interface", interface);
    add("member", member);
    add("arg0", arg0);
    return out;
}

namespace {

// The awaitable form of one call on the connection's strand, completed on the caller's
// executor. Cancelling the caller posts the cancellation to the strand.
asio::awaitable<Result<Message>> await_call(std::shared_ptr<ConnectionImpl> impl, Message m,
                                            std::chrono::milliseconds timeout) {
    // Builds the handler-based operation behind the awaitable. The initiation keeps the handler,
    // its executor and its cancellation slot apart from the op that libdbus completes.
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::error_code, Result<Message>)>(
        [impl, m = std::move(m), timeout](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::get_associated_executor(handler, impl->strand);
            auto op = std::make_shared<PendingOp>();
            // Shared so both the completion and the work-guarded post can reach the handler, which
            // may be move-only.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            // The work guard keeps the caller's executor alive until the result is posted back to
            // it.
            op->complete = [h, work = asio::make_work_guard(ex)](std::error_code ec,
                                                                 Result<Message> r) mutable {
                auto e = work.get_executor();
                asio::post(e, [h, ec, r = std::move(r), work = std::move(work)]() mutable {
                    // The slot is cleared before the handler runs, so a late cancel cannot reach a
                    // finished operation.
                    asio::get_associated_cancellation_slot(*h).clear();
                    std::move (*h)(ec, std::move(r));
                });
            };
            // The cancel is posted to the strand, since only there may cancel_call touch libdbus;
            // a weak pointer lets an op that already finished go away.
            if (slot.is_connected()) {
                slot.assign([impl, weak = std::weak_ptr<PendingOp>(op)](asio::cancellation_type t) {
                    if (t == asio::cancellation_type::none) return;
                    asio::post(impl->strand, [impl, weak] {
                        if (auto pending = weak.lock()) impl->cancel_call(pending);
                    });
                });
            }
            // Sending also happens on the strand, after the cancellation handler is in place.
            asio::post(impl->strand,
                       [impl, op, m = std::move(m), timeout] { impl->start_call(op, m, timeout); });
        },
        asio::use_awaitable);
}

// libdbus thread support is switched on once per process, before the first connection is opened.
std::once_flag threads_once;

}  // namespace

// The DBUS_SYSTEM_BUS_ADDRESS environment variable wins if set and non-empty; otherwise the
// conventional system bus socket is used.
std::string Connection::system_bus_address() {
    if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); a && *a) return a;
    return "unix:path=/var/run/dbus/system_bus_socket";
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(
    const asio::any_io_executor& executor, std::string address) {
    std::call_once(threads_once, [] { dbus_threads_init_default(); });
    auto impl = std::make_shared<ConnectionImpl>(executor);
    // The socket connection itself is made here, on the strand; authentication and the
    // bus's Hello then run through the watches like any other traffic.
    const auto caller = co_await asio::this_coro::executor;
    // Hops onto the strand for the libdbus setup and back to the caller's executor before each
    // return.
    co_await asio::post(impl->strand, asio::use_awaitable);
    DBusError err;
    dbus_error_init(&err);
    impl->conn = dbus_connection_open_private(address.c_str(), &err);
    if (!impl->conn) {
        co_await asio::post(caller, asio::use_awaitable);
        co_return std::unexpected(detail::take_error(err));
    }
    // Otherwise libdbus would end the process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(impl->conn, FALSE);
    void* data = impl.get();
    dbus_connection_set_watch_functions(impl->conn, &ConnectionImpl::add_watch,
                                        &ConnectionImpl::remove_watch,
                                        &ConnectionImpl::toggle_watch, data, nullptr);
    dbus_connection_set_timeout_functions(impl->conn, &ConnectionImpl::add_timeout,
                                          &ConnectionImpl::remove_timeout,
                                          &ConnectionImpl::toggle_timeout, data, nullptr);
    dbus_connection_set_dispatch_status_function(impl->conn, &ConnectionImpl::dispatch_status, data,
                                                 nullptr);
    dbus_connection_set_wakeup_main_function(impl->conn, &ConnectionImpl::wakeup_main, data,
                                             nullptr);
    dbus_connection_add_filter(impl->conn, &ConnectionImpl::filter, data, nullptr);
    impl->is_connected = true;
    co_await asio::post(caller, asio::use_awaitable);

    Message hello_call =
        method_call(std::string(kBusName), std::string(kBusPath), std::string(kBusName), "Hello");
    auto hello = co_await await_call(impl, std::move(hello_call), kBusCallTimeout);
    // Built before the reply is checked, so every return path below, failures included, goes
    // through Connection's destructor.
    std::shared_ptr<Connection> connection(new Connection(impl));
    if (!hello) co_return std::unexpected(hello.error());
    const auto* name = hello->args.empty() ? nullptr : std::get_if<std::string>(&hello->args[0].v);
    if (!name) co_return std::unexpected(layer_error(kErrorFailed, "bus gave no name"));
    // The name and fd capability are written on the strand, where the libdbus connection is used.
    co_await asio::post(impl->strand, asio::use_awaitable);
    impl->unique_name = *name;
    dbus_bus_set_unique_name(impl->conn, name->c_str());
    impl->fds = dbus_connection_can_send_type(impl->conn, DBUS_TYPE_UNIX_FD) != 0;
    co_await asio::post(caller, asio::use_awaitable);
    co_return connection;
}

// Moves the impl into a posted handler, so the tables are cleared on the strand and the impl, with
// its libdbus connection, dies only after the last holder lets go.
Connection::~Connection() {
    // The libdbus connection is closed on the strand once every pending completion is done.
    auto impl = std::move(impl_);
    asio::post(impl->strand, [impl] {
        std::lock_guard lock(impl->mu);
        impl->subscriptions.clear();
        impl->objects.clear();
    });
}

const std::string& Connection::unique_name() const {
    return impl_->unique_name;
}
bool Connection::connected() const {
    return impl_->is_connected;
}
bool Connection::can_pass_fds() const {
    return impl_->fds;
}
const asio::any_io_executor& Connection::strand() const {
    return impl_->strand;
}

// The call is sent on the connection's strand and its result delivered on the awaiting coroutine's
// executor.
asio::awaitable<Result<Message>> Connection::call(Message call, std::chrono::milliseconds timeout) {
    return await_call(impl_, std::move(call), timeout);
}

Result<void> Connection::send(Message message) {
    return impl_->send(message);
}

// The bus begins routing matching signals only after this call succeeds; a local subscribe alone
// receives nothing from other peers.
asio::awaitable<Result<void>> Connection::add_match(const MatchRule& rule) {
    // (g++ 12 miscompiles braced argument lists inside a co_await expression.)
    Message m = method_call(std::string(kBusName), std::string(kBusPath), std::string(kBusName),
                            "AddMatch");
    m.args.emplace_back(rule.text());
    auto r = co_await call(std::move(m), kBusCallTimeout);
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Connection::track_name(std::string name) {
    {
        std::lock_guard lock(impl_->mu);
        // The entry is made before the match is added, since on_signal only updates names already
        // present; an empty owner means unknown or unowned.
        impl_->owners.emplace(name, std::string());
    }
    MatchRule rule;
    rule.sender = kBusName;
    rule.path = kBusPath;
    rule.interface = kBusName;
    rule.member = "NameOwnerChanged";
    rule.arg0 = name;
    // The match is narrowed by arg0 to changes of this one name.
    auto added = co_await add_match(rule);
    if (!added) co_return added;
    Message m = method_call(std::string(kBusName), std::string(kBusPath), std::string(kBusName),
                            "GetNameOwner");
    m.args.emplace_back(name);
    auto owner = co_await call(std::move(m), kBusCallTimeout);
    // A failed GetNameOwner, as for a name with no owner, leaves the owner empty rather than
    // failing the whole call.
    std::string now;
    if (owner && !owner->args.empty())
        if (const auto* s = std::get_if<std::string>(&owner->args[0].v)) now = *s;
    // A NameOwnerChanged that arrived after the reply is newer than it; the reply's answer
    // only fills a gap.
    std::lock_guard lock(impl_->mu);
    // If the reply said ":1.5" but a signal had already stored ":1.7", the signal's value stays.
    auto& slot = impl_->owners[name];
    if (slot.empty()) slot = now;
    co_return Result<void>{};
}

std::string Connection::owner_of(const std::string& name) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->owners.find(name);
    return it == impl_->owners.end() ? std::string() : it->second;
}

// The call succeeds only if the bus makes this connection the owner or says it already was; any
// other answer, or a reply without a uint32, becomes Failed.
asio::awaitable<Result<void>> Connection::request_name(std::string name) {
    // DBUS_NAME_FLAG_DO_NOT_QUEUE: fail at once when someone else has it.
    Message m = method_call(std::string(kBusName), std::string(kBusPath), std::string(kBusName),
                            "RequestName");
    m.args.emplace_back(name);
    m.args.emplace_back(std::uint32_t{4});
    auto r = co_await call(std::move(m), kBusCallTimeout);
    if (!r) co_return std::unexpected(r.error());
    const auto* code = r->args.empty() ? nullptr : std::get_if<std::uint32_t>(&r->args[0].v);
    if (!code || (*code != 1 && *code != 4))
        co_return std::unexpected(layer_error(kErrorFailed, "name " + name + " not granted"));
    co_return Result<void>{};
}

// Ids come from an increasing counter, so each Registration removes only its own entry.
Registration Connection::subscribe(MatchRule rule, std::function<void(const Message&)> on_signal) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(impl_->mu);
        id = impl_->next_id++;
        impl_->subscriptions.emplace(id, std::make_shared<Subscription>(
                                             Subscription{std::move(rule), std::move(on_signal)}));
    }
    // Dropping the Registration after the connection is gone does nothing, since it holds the impl
    // only weakly.
    return Registration([weak = std::weak_ptr<ConnectionImpl>(impl_), id] {
        if (auto impl = weak.lock()) {
            std::lock_guard lock(impl->mu);
            impl->subscriptions.erase(id);
        }
    });
}

// A second export on the same path replaces the first.
Registration Connection::export_object(std::string path, ObjectDef def) {
    auto object = std::make_shared<Exported>(Exported{path, std::move(def)});
    {
        std::lock_guard lock(impl_->mu);
        impl_->objects[path] = object;
    }
    return Registration(
        [weak = std::weak_ptr<ConnectionImpl>(impl_), path, ptr = std::weak_ptr<Exported>(object)] {
            if (auto impl = weak.lock()) {
                std::lock_guard lock(impl->mu);
                auto it = impl->objects.find(path);
                // Only the object this Registration exported is erased, so an older Registration
                // cannot remove a newer export on the same path.
                if (it != impl->objects.end() && it->second == ptr.lock()) impl->objects.erase(it);
            }
        });
}

// Sends PropertiesChanged with the interface name, the changed values as a{sv} and the invalidated
// names as a string array; like send, success means queued.
Result<void> Connection::emit_properties_changed(const std::string& path,
                                                 const std::string& interface,
                                                 std::vector<std::pair<std::string, Value>> changed,
                                                 std::vector<std::string> invalidated) {
    return send(
        signal(path, std::string(kPropertiesInterface), "PropertiesChanged",
               {Value(interface), property_dict(std::move(changed)), string_array(invalidated)}));
}

}  // namespace vorlane_std::dbus
