/*
 * Builds and registers the BLE advertisement with BlueZ. register_advertisement exports a D-Bus
 * object at a fresh path that carries the name, the service UUID, a manufacturer record and a
 * Release method. It then asks the adapter's advertising manager to register that path, and on
 * success returns an Advertisement owning the export. Destroying the Advertisement unregisters in
 * the background on the connection's strand.
 */
#include <atomic>
#include <cctype>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/src/log.hpp"
#include "std/src/interfaces/ble/bluez/bluez.hpp"
#include "std/src/interfaces/ble/links/peer_rules.hpp"

namespace vorlane_std::interfaces::ble {

using dbus::Value;

namespace {

// Each registration gets a path of its own: the one it replaces is unregistered later.
std::atomic<std::uint64_t> next_advertisement{0};

}  // namespace

std::array<std::uint8_t, 6> advertisement_record(const BleIdentity& identity,
                                                 std::uint32_t free_slots) {
    // The slot count is capped at 3 so it fits in two bits, shifted to bits 1–2 of the second
    // byte: free_slots 5 gives shown 3 and 0x18|0x06 = 0x1E, and free_slots 0 leaves 0x18.
    const auto shown = static_cast<std::uint8_t>(std::min<std::uint32_t>(free_slots, 3));
    return {3,           static_cast<std::uint8_t>(0x18 | shown << 1),
            identity[0], identity[1],
            identity[2], identity[3]};
}

Advertisement::Advertisement(BleAdapter adapter, std::string path, dbus::Registration object,
                             std::shared_ptr<std::atomic<bool>> released)
    : adapter_(std::move(adapter)),
      path_(std::move(path)),
      object_(std::move(object)),
      released_(std::move(released)) {}

// True once BlueZ has called Release on this advertisement's object.
bool Advertisement::released() const {
    return released_->load();
}

Advertisement::~Advertisement() {
    auto session = adapter_.session;
    // The destructor cannot wait, so the unregister call runs detached. The lambda holds its own
    // copy of the session and takes over the registration, keeping both alive after this object is
    // gone. The call's result is ignored.
    asio::co_spawn(
        session->connection()->strand(),
        [session, adapter = adapter_.path, path = path_,
         object = std::move(object_)]() mutable -> asio::awaitable<void> {
            std::vector<Value> args;
            args.emplace_back(dbus::ObjectPath{path});
            (void)co_await session->call(adapter, bluez::kAdvertisingManagerInterface,
                                         "UnregisterAdvertisement", std::move(args));
            // The object stays exported until BlueZ has let it go.
            object.reset();
        },
        asio::detached);
}

asio::awaitable<dbus::Result<std::unique_ptr<Advertisement>>> register_advertisement(
    BleAdapter adapter, BleIdentity identity, std::string label, std::uint32_t free_slots,
    std::function<void()> on_release) {
    const IdentityHint hint = identity_hint(identity);
    const std::string name = local_name(hint);
    const auto record = advertisement_record(identity, free_slots);
    std::string element;
    // D-Bus path elements allow only letters, digits and underscores, so every other character
    // becomes '_': "hci0-main" gives "hci0_main". An empty result falls back to "ble".
    for (char c : label)
        element.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    const std::string path =
        fmt::format("/org/vorlane/{}/advertisement{}", element.empty() ? "ble" : element,
                    next_advertisement.fetch_add(1));

    dbus::InterfaceDef iface{std::string(bluez::kAdvertisementInterface), {}, {}};
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The handler replies before anything else. The exchange makes on_release run at most once,
    // even if Release arrives twice or races the destructor's unregister.
    iface.methods.push_back({"Release", [released, on_release = std::move(on_release)](
                                            const dbus::Message&, dbus::Responder r) {
                                 r.reply();
                                 if (!released->exchange(true) && on_release) on_release();
                             }});
    iface.properties.push_back({"Type", [] { return Value("peripheral"); }});
    iface.properties.push_back(
        {"ServiceUUIDs", [] { return dbus::string_array({uuid_text(BLE_SERVICE_UUID)}); }});
    // ManufacturerData is a dict from a 16-bit company id to a variant holding the 6 record bytes.
    iface.properties.push_back({"ManufacturerData", [record] {
                                    dbus::DictValue d{"q", "v", {}};
                                    d.entries.push_back(dbus::DictEntry{
                                        Value(bluez::kCompanyId),
                                        dbus::variant(Value(Bytes(record.begin(), record.end())))});
                                    return Value(std::move(d));
                                }});
    iface.properties.push_back({"Discoverable", [] { return Value(true); }});
    iface.properties.push_back({"LocalName", [name] { return Value(name); }});
    iface.properties.push_back({"Includes", [] { return dbus::string_array({}); }});
    dbus::ObjectDef def{{std::move(iface)}};
    def.allowed_caller = bluez::kBluezService;
    // The object is exported before RegisterAdvertisement because BlueZ reads its properties while
    // handling that call.
    auto object = adapter.session->connection()->export_object(path, std::move(def));

    std::vector<Value> args;
    args.emplace_back(dbus::ObjectPath{path});
    // RegisterAdvertisement takes the object path plus an options dict, sent empty here.
    args.push_back(dbus::property_dict({}));
    auto r = co_await adapter.session->call(adapter.path, bluez::kAdvertisingManagerInterface,
                                            "RegisterAdvertisement", std::move(args),
                                            adapter.session->timing().advertisement_call);
    // On failure the error is passed on and no Advertisement is built.
    if (!r) co_return std::unexpected(r.error());
    VORLANE_LOG(
        kBleBluezTarget, Info,
        "BLE {}: advertising as {} (service {}, dual-role record present, identity hint {}, "
        "free incoming slots {})",
        label, name, uuid_text(BLE_SERVICE_UUID), format_hint(hint), free_slots);
    co_return std::make_unique<Advertisement>(std::move(adapter), path, std::move(object),
                                              std::move(released));
}

}  // namespace vorlane_std::interfaces::ble
