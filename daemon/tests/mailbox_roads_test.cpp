// The daemon's own mailbox inside the engine on a simulated node: every road a message takes to
// it, then the console's file and on_inbound; what it turns away.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/src/mailbox/engine_mailbox.hpp"
#include "daemon/tests/engine_harness.hpp"
#include "umbel/tests/router_fixture.hpp"

namespace pelmard::test {
namespace {

using vorlane_core::test::EventCaptureGuard;
namespace fs = std::filesystem;
namespace re = vorlane_umbel::router_event;
using vorlane_umbel::test::packed_message;

// The engine with a mailbox, and the console's side played by the test: each MailboxMessage is
// written to `messages` and the hook records the path it was given.
struct MailboxSim {
    vorlane_std::test::TempDir files;
    fs::path messages = fs::path(files.path()) / "messages";
    fs::path record = fs::path(files.path()) / "hook-record";
    std::string hook;
    Identity sender = vorlane_umbel::test::test_identity(40);
    EngineSim e;

    template <class Tweak>
    explicit MailboxSim(Tweak tweak)
        : e([&](EngineSettings& s) {
              MailboxSettings m;
              m.display_name = Bytes{'p', 'n'};
              m.announce_at_start = true;
              m.delivery_transfer_max_accepted_size = 3000;
              tweak(m);
              s.mailbox = mailbox_factory(m);
          }) {
        fs::create_directory(messages);
        const fs::path script = fs::path(files.path()) / "hook.sh";
        std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << record.string() << "'\n";
        hook = "/bin/sh " + script.string();
        e.pn->transport.storage.insert_known_identity(vorlane_umbel::test::delivery_hash(sender),
                                                      sender);
    }
    MailboxSim() : MailboxSim([](MailboxSettings&) {}) {}

    Mailbox& mailbox() { return dynamic_cast<EngineMailbox&>(*e.state().mailbox).mailbox(); }
    DestinationHash delivery() { return mailbox().delivery_hash(); }

    // The messages handed to the console since the last call, each written and hooked.
    std::vector<vorlane_umbel::Message> delivered(std::string* lines = nullptr) {
        std::vector<vorlane_umbel::Message> out;
        std::FILE* sink = std::tmpfile();
        for (auto& ev : e.console_events()) {
            auto* m = std::get_if<ConsoleEvent::MailboxMessage>(&ev.kind);
            if (!m) continue;
            print_console_event(ev, messages, hook, ConsoleOutput{sink});
            out.push_back(m->message);
        }
        if (lines) {
            std::rewind(sink);
            char buf[4096];
            while (std::fgets(buf, sizeof buf, sink))
                *lines += buf;
        }
        std::fclose(sink);
        return out;
    }
    std::size_t hook_runs() {
        std::ifstream in(record);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }
};

// One message by each road: exactly one console message, one file, one hook run.
TEST(MailboxRoads, EachRoadDeliversExactlyOnce) {
    struct Road {
        const char* name;
        std::size_t content;
    };
    for (const Road road :
         {Road{"opportunistic", 40}, Road{"link packet", 40}, Road{"link resource", 3000},
          Road{"three segments", 2'200'000}, Road{"propagated", 40}}) {
        SCOPED_TRACE(road.name);
        EventCaptureGuard events;
        MailboxSim m;
        const std::string name = road.name;
        const Bytes packed = packed_message(m.sender, m.delivery(), std::string(road.content, 'c'));
        if (name == "opportunistic") {
            // The mailbox announces itself 10 s after the first tick; the sender learns its key
            // and path from that announce.
            m.e.run(10'100);
            ASSERT_NE(m.e.client->transport.storage.get_known_identity(m.delivery()), nullptr);
            auto sent = m.e.client->send_packet(m.delivery(),
                                                vorlane_umbel::test::opportunistic_payload(packed));
            ASSERT_TRUE(sent);
            m.e.sim.take(m.e.client, std::move(sent->output));
            m.e.pump();
        } else if (name == "propagated") {
            const Bytes data = vorlane_umbel::test::umbel_data_for(m.e.node_identity, packed);
            const LinkId link = m.e.open_link(m.e.propagation());
            m.e.send_packet(link, vorlane_umbel::encode_upload(data, {}, 1'800'000'000.0));
            m.e.pump();
            // The copy was for this node alone: it does not stay in the store.
            EXPECT_FALSE(m.e.state().node.message_store.contains(message_id_of(data)));
            EXPECT_EQ(events->of_kind("PN_ACCEPT").size(), 1u);
        } else {
            const LinkId link = m.e.open_link(m.delivery());
            if (name == "link packet")
                m.e.send_packet(link, packed);
            else
                m.e.send_resource(link, packed);
            m.e.run(road.content > 10'000 ? 3'000 : 200);
        }
        auto got = m.delivered();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].packed, packed);
        EXPECT_EQ(got[0].verification, vorlane_umbel::VerificationState::Valid);
        EXPECT_TRUE(fs::exists(m.messages / got[0].message_id.hex()));
        EXPECT_EQ(m.hook_runs(), 1u);
        const auto lines = events->of_kind("PN_MAILBOX");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].field("src"), vorlane_umbel::test::delivery_hash(m.sender).hex());
        EXPECT_EQ(lines[0].field("bytes"), std::to_string(road.content));
    }
}

TEST(MailboxRoads, RepeatsIgnoredSourcesAndStrangers) {
    EventCaptureGuard events;
    const Identity ignored = vorlane_umbel::test::test_identity(50);
    MailboxSim m([&](MailboxSettings& s) {
        s.ignored.push_back(vorlane_umbel::test::delivery_hash(ignored));
    });
    const LinkId link = m.e.open_link(m.delivery());
    const Bytes first = packed_message(m.sender, m.delivery(), "once");
    m.e.send_packet(link, first);
    m.e.pump();
    m.e.send_packet(link, first);
    m.e.pump();
    EXPECT_EQ(m.delivered().size(), 1u);

    // An ignored source: no line, no console event, no file; the router counts it delivered.
    m.e.send_packet(link, packed_message(ignored, m.delivery(), "go away"));
    m.e.pump();
    EXPECT_TRUE(m.delivered().empty());
    EXPECT_EQ(events->of_kind("PN_MAILBOX").size(), 1u);

    // A forged signature is not delivered.
    Bytes forged = packed_message(m.sender, m.delivery(), "forged");
    forged[40] ^= 1;
    m.e.send_packet(link, forged);
    m.e.pump();
    EXPECT_TRUE(m.delivered().empty());

    // A source whose key this node never learned: delivered, and the console says so.
    const Identity stranger = vorlane_umbel::test::test_identity(77);
    m.e.send_packet(link, packed_message(stranger, m.delivery(), "who am I"));
    m.e.pump();
    std::string lines;
    auto got = m.delivered(&lines);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].verification, vorlane_umbel::VerificationState::Unverified);
    EXPECT_NE(lines.find(" (signature not verified: sender unknown)\n"), std::string::npos)
        << lines;
    EXPECT_EQ(m.hook_runs(), 2u);
}

TEST(MailboxRoads, ASplitTransferPastTheLimitIsDropped) {
    EventCaptureGuard events;
    MailboxSim m([](MailboxSettings& s) { s.delivery_transfer_max_accepted_size = 150; });
    auto& router = m.mailbox().router();
    const LinkId link = m.e.open_link(m.delivery());
    ASSERT_TRUE(router.delivery_links.contains(link));
    const Bytes chunk(100'000, 0x42);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        NodeOutput out;
        for (std::uint32_t i = 1; i <= 2; ++i) {
            vorlane_core::node_event::ResourceCompleted done;
            done.data = chunk;
            done.link_id = link;
            done.resource_hash[0] = static_cast<std::uint8_t>(i);
            done.segment_index = i;
            done.segment_count = 3;
            m.mailbox().handle_event(*m.e.pn, done, out);
        }
        ASSERT_TRUE(router.segment_buffers.empty()) << attempt;
    }
    EXPECT_TRUE(m.delivered().empty());
}

}  // namespace
}  // namespace pelmard::test
