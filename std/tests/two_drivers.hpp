// Two real drivers in one process: A serves a shared instance under a random abstract name, B
// joins one as a client, either A's own name or another one (where something of the test's,
// such as a forwarding proxy, listens and carries the bytes to A). Each node has its storage in
// a temporary directory of the pair and a transport identity made here, so a test knows both
// before anything runs.
//
// Use: construct (both nodes are built, nothing runs), install hooks with set_processor and
// destinations with with_core, then start(). Every wait is bounded; stop() and the destructor
// stop B first, then A.
//
//   vorlane_std::test::TwoDrivers pair;
//   pair.set_processor(Side::A, std::make_unique<HookFns>(...));
//   ASSERT_TRUE(pair.start());
//   const auto hash = pair.add_destination(Side::A, DestinationType::Single, "app", {"x"});
//   ASSERT_TRUE(pair.announce_and_wait(Side::A, hash));
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/src/destination.hpp"
#include "core/src/identity.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/driver/error.hpp"
#include "std/src/driver/node.hpp"
#include "std/src/driver/processor.hpp"
#include "std/tests/shared_instance_test_util.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std::test {

enum class Side { A, B };

inline constexpr std::chrono::milliseconds kTwoDriversBound{10'000};

// A CoreProcessor made of two functions; an empty one returns nothing. Both run on the node's
// thread with the node-core lock held.
class HookFns final : public driver::CoreProcessor {
public:
    using OnEvent =
        std::function<vorlane_core::NodeOutput(driver::StdNodeCore&, const driver::NodeEvent&)>;
    using OnTick = std::function<vorlane_core::NodeOutput(driver::StdNodeCore&, std::uint64_t)>;

    explicit HookFns(OnEvent on_event = {}, OnTick on_tick = {})
        : on_event_(std::move(on_event)), on_tick_(std::move(on_tick)) {}

    vorlane_core::NodeOutput on_event(driver::StdNodeCore& core,
                                      const driver::NodeEvent& event) override {
        return on_event_ ? on_event_(core, event) : vorlane_core::NodeOutput{};
    }
    vorlane_core::NodeOutput on_tick(driver::StdNodeCore& core, std::uint64_t now_ms) override {
        return on_tick_ ? on_tick_(core, now_ms) : vorlane_core::NodeOutput{};
    }

private:
    OnEvent on_event_;
    OnTick on_tick_;
};

struct TwoDriversOptions {
    // The instance name B joins; none: A's own.
    std::optional<std::string> join;
    // The transport identities; fresh ones when none.
    std::optional<vorlane_core::Identity> a_identity;
    std::optional<vorlane_core::Identity> b_identity;
    // Applied to each builder last, before its build (settings, remote management, ...).
    std::function<void(driver::GaldenNodeBuilder&)> configure_a;
    std::function<void(driver::GaldenNodeBuilder&)> configure_b;
};

class TwoDrivers {
public:
    explicit TwoDrivers(TwoDriversOptions options = {})
        : a_identity(options.a_identity.value_or(vorlane_core::Identity::create())),
          b_identity(options.b_identity.value_or(vorlane_core::Identity::create())),
          instance_(shared_instance::test::random_instance("pair")),
          join_(options.join.value_or(instance_)) {
        driver::GaldenNodeBuilder for_a = builder("a", a_identity);
        for_a.config->galden.shared_instance = true;
        for_a.config->galden.instance_name = instance_;
        if (options.configure_a) options.configure_a(for_a);
        a_.emplace(build(std::move(for_a)));

        driver::GaldenNodeBuilder for_b =
            builder("b", b_identity).connect_to_shared_instance(join_);
        if (options.configure_b) options.configure_b(for_b);
        b_.emplace(build(std::move(for_b)));
    }
    ~TwoDrivers() { stop(); }
    TwoDrivers(const TwoDrivers&) = delete;
    TwoDrivers& operator=(const TwoDrivers&) = delete;

    // The transport identities, settled before the build.
    const vorlane_core::Identity a_identity;
    const vorlane_core::Identity b_identity;

    // The name A serves, and the name B joins.
    const std::string& instance() const { return instance_; }
    const std::string& join_name() const { return join_; }
    const TempDir& storage() const { return tmp_; }

    driver::GaldenNode& node(Side side) { return side == Side::A ? *a_ : *b_; }
    driver::GaldenNode& a() { return *a_; }
    driver::GaldenNode& b() { return *b_; }

    // Takes effect at the side's next start.
    void set_processor(Side side, driver::ProcessorSlot processor) {
        node(side).processor = std::move(processor);
    }

    // Runs `f` with the side's node core under its lock; not from a hook.
    template <class F>
    decltype(auto) with_core(Side side, F&& f) {
        auto core = sync_ext::lock_or_recover(*node(side).node_core);
        return std::forward<F>(f)(*core);
    }

    // Hands `output` to the side's running loop, which dispatches it.
    bool send(Side side, vorlane_core::NodeOutput output) {
        auto& tx = node(side).command_tx;
        return tx && tx->send(std::move(output)) == channel::SendResult::Sent;
    }

    // A new In destination under the side's transport identity (Plain ones have none),
    // registered with its node core.
    vorlane_core::DestinationHash add_destination(Side side, vorlane_core::DestinationType type,
                                                  std::string_view app,
                                                  std::initializer_list<std::string_view> aspects) {
        std::optional<vorlane_core::Identity> identity;
        if (type != vorlane_core::DestinationType::Plain)
            identity = side == Side::A ? a_identity : b_identity;
        auto destination = vorlane_core::Destination::create(
            std::move(identity), vorlane_core::Direction::In, type, app, aspects);
        if (!destination) throw std::runtime_error("destination not made");
        const auto hash = destination->hash;
        with_core(side, [&](driver::StdNodeCore& core) {
            core.register_destination(std::move(*destination));
        });
        return hash;
    }

    // Announces the side's own `destination` through its loop and waits until the other side
    // has a path to it.
    bool announce_and_wait(Side side, const vorlane_core::DestinationHash& destination,
                           std::chrono::milliseconds bound = kTwoDriversBound) {
        auto output = with_core(side, [&](driver::StdNodeCore& core) {
            return core.announce(destination, std::nullopt);
        });
        if (!output || !send(side, std::move(*output))) return false;
        driver::GaldenNode& other = node(side == Side::A ? Side::B : Side::A);
        return wait_until([&] { return other.has_path(destination); }, bound);
    }

    std::expected<void, DriverError> start_a() { return a_->start(); }

    // Starts B, trying again while the instance it joins is not up yet, for at most `bound`.
    std::expected<void, DriverError> start_b(std::chrono::milliseconds bound = kTwoDriversBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto started = b_->start();
            if (started || started.error().kind() != DriverErrorKind::Io ||
                std::chrono::steady_clock::now() > deadline)
                return started;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // True once A's loop has attached a local client (B, or whatever stands between them).
    bool wait_attached(std::chrono::milliseconds bound = kTwoDriversBound) {
        return wait_until(
            [&] {
                return with_core(Side::A, [](driver::StdNodeCore& core) {
                    return !core.transport.local_client_interfaces.empty();
                });
            },
            bound);
    }

    // A, then B, then the wait for A to attach it. With `attach` false the wait is left out
    // (B joined a name where nothing forwards yet, say).
    bool start(bool attach = true) {
        if (!start_a()) return false;
        if (!start_b()) return false;
        return !attach || wait_attached();
    }

    // Stops B, then A; true when both stops succeeded within `bound` each.
    bool stop(std::chrono::milliseconds bound = kTwoDriversBound) {
        bool ok = true;
        for (auto* node : {&b_, &a_}) {
            if (!*node) continue;
            const auto t0 = std::chrono::steady_clock::now();
            ok = (*node)->stop().has_value() && ok;
            ok = ok && std::chrono::steady_clock::now() - t0 <= bound;
        }
        return ok;
    }

private:
    driver::GaldenNodeBuilder builder(std::string_view name,
                                      const vorlane_core::Identity& identity) const {
        driver::GaldenNodeBuilder b =
            driver::GaldenNodeBuilder{}.storage_path(std::filesystem::path(tmp_.path()) / name);
        b.config.emplace();
        b.node_core.identity = identity;
        // The pair's tests read what they need through hooks and the completions.
        b.event_channels = false;
        return b;
    }
    static driver::GaldenNode build(driver::GaldenNodeBuilder b) {
        auto node = std::move(b).build();
        if (!node) throw std::runtime_error(to_string(node.error()));
        return std::move(*node);
    }

    TempDir tmp_;
    std::string instance_;
    std::string join_;
    // Declared after the directory, so both go before it.
    std::optional<driver::GaldenNode> a_;
    std::optional<driver::GaldenNode> b_;
};

}  // namespace vorlane_std::test
