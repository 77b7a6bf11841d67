// What the end-to-end tests do with a pair of nodes joined over some medium: build a node (with
// one interface section, or as a client of a shared instance) that echoes every request, serve
// an echo destination, announce it until the far node has a path, and carry one request over a
// link. Every wait is bounded by the caller's figure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "core/src/destination.hpp"
#include "core/src/identity.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/driver/node.hpp"
#include "std/tests/temp_dir.hpp"
#include "std/tests/two_drivers.hpp"

namespace vorlane_std::test {

// Runs `f` on the node's core under its lock.
template <class F>
decltype(auto) locked(driver::GaldenNode& node, F&& f) {
    auto core = sync_ext::lock_or_recover(*node.node_core);
    return std::forward<F>(f)(*core);
}

inline bool send(driver::GaldenNode& node, vorlane_core::NodeOutput out) {
    return node.command_tx && node.command_tx->send(std::move(out)) == channel::SendResult::Sent;
}

// Answers every request with its own data.
inline driver::ProcessorSlot echo_processor() {
    return std::make_unique<HookFns>(
        [](driver::StdNodeCore& core, const driver::NodeEvent& event) -> vorlane_core::NodeOutput {
            if (const auto* r = std::get_if<vorlane_core::node_event::RequestReceived>(&event))
                if (auto out = core.send_response(r->link_id, r->request_id, r->data))
                    return std::move(*out);
            return {};
        });
}

inline driver::GaldenNode built_or_throw(driver::GaldenNodeBuilder b) {
    auto node = std::move(b).build();
    if (!node) throw std::runtime_error(to_string(node.error()));
    return std::move(*node);
}

// A node whose only interface is `section`; it answers every request with its body.
inline driver::GaldenNode node_with(const std::filesystem::path& storage, InterfaceConfig section) {
    driver::GaldenNodeBuilder b = driver::GaldenNodeBuilder{}.storage_path(storage);
    b.config.emplace();
    b.extra_interfaces.push_back(std::move(section));
    b.event_channels = false;
    b.processor = echo_processor();
    return built_or_throw(std::move(b));
}

// A client of the shared instance `instance`, running `processor`. Throws while the instance
// is not up.
inline driver::GaldenNode client_of(const std::filesystem::path& storage,
                                    const std::string& instance, driver::ProcessorSlot processor,
                                    bool event_channels = true) {
    driver::GaldenNodeBuilder b = driver::GaldenNodeBuilder{}.storage_path(storage);
    b.config.emplace();
    b.event_channels = event_channels;
    b.processor = std::move(processor);
    return built_or_throw(std::move(b).connect_to_shared_instance(instance));
}

// A destination of a node that answers "/echo".
struct Served {
    vorlane_core::Identity identity = vorlane_core::Identity::create();
    vorlane_core::DestinationHash hash{};
};

// Registers an echo destination "app.aspect" of `identity` on `node`.
inline Served serve_echo(driver::GaldenNode& node, const std::string& app,
                         const std::string& aspect,
                         vorlane_core::Identity identity = vorlane_core::Identity::create()) {
    Served s{std::move(identity), {}};
    auto destination =
        vorlane_core::Destination::create(s.identity, vorlane_core::Direction::In,
                                          vorlane_core::DestinationType::Single, app, {aspect});
    if (!destination) throw std::runtime_error("destination");
    s.hash = destination->hash;
    locked(node, [&](driver::StdNodeCore& core) {
        core.register_destination(std::move(*destination));
        core.register_request_handler(s.hash, "/echo",
                                      {vorlane_core::RequestPolicy::Kind::AllowAll, {}});
    });
    return s;
}

// Announces `hash` from `from`, again every `per_try` (an interface may still be starting),
// until `to` has a path to it; whether it did within `bound`.
inline bool announce_until_heard(driver::GaldenNode& from, driver::GaldenNode& to,
                                 const vorlane_core::DestinationHash& hash,
                                 std::chrono::milliseconds per_try,
                                 std::chrono::milliseconds bound) {
    return wait_until(
        [&] {
            auto out = locked(
                from, [&](driver::StdNodeCore& core) { return core.announce(hash, std::nullopt); });
            if (out) send(from, std::move(*out));
            return wait_until([&] { return to.has_path(hash); }, per_try);
        },
        bound);
}

// Opens a link from `from` to `s` and waits until it is up; `link` is its id.
inline void establish_link(driver::GaldenNode& from, const Served& s,
                           std::chrono::milliseconds bound, vorlane_core::LinkId& link) {
    auto opened = locked(from, [&](driver::StdNodeCore& core) {
        return core.open_link(s.hash, s.identity.ed25519_public());
    });
    ASSERT_TRUE(opened.has_value());
    auto established = from.await_link_established(opened->link_id);
    ASSERT_TRUE(send(from, std::move(opened->output)));
    auto up = established.wait_for(bound);
    ASSERT_TRUE(up && up->has_value()) << "link not established";
    link = opened->link_id;
}

// Sends `body` to "/echo" over `link` and expects it back unchanged.
inline void echo_request(driver::GaldenNode& from, const vorlane_core::LinkId& link,
                         const vorlane_core::Bytes& body, std::chrono::milliseconds bound) {
    auto sent = locked(from, [&](driver::StdNodeCore& core) {
        return core.send_request(link, "/echo", vorlane_core::ByteView(body));
    });
    ASSERT_TRUE(sent.has_value());
    auto answer = from.wait_for_response(sent->request_id, link);
    ASSERT_TRUE(send(from, std::move(sent->output)));
    auto answered = answer.wait_for(bound);
    ASSERT_TRUE(answered && answered->has_value());
    EXPECT_EQ((*answered)->data, body);
}

// A link from `from` to `s`, and one request with `body` on it answered with its own body.
inline void request_over_link(driver::GaldenNode& from, const Served& s,
                              const vorlane_core::Bytes& body, std::chrono::milliseconds bound) {
    vorlane_core::LinkId link{};
    establish_link(from, s, bound, link);
    if (::testing::Test::HasFatalFailure()) return;
    echo_request(from, link, body, bound);
}

// A's echo destination "e2etest.aspect" is announced until B has a path to it; B opens a link
// to it and gets `body` back from one request over it.
inline void announce_and_link(driver::GaldenNode& da, driver::GaldenNode& db,
                              const std::string& aspect, const vorlane_core::Bytes& body,
                              std::chrono::milliseconds bound) {
    const Served s = serve_echo(da, "e2etest", aspect);
    ASSERT_TRUE(announce_until_heard(da, db, s.hash, std::chrono::milliseconds(2000), bound));
    request_over_link(db, s, body, bound);
}

}  // namespace vorlane_std::test
