// The engine's preparation thread: the part of an answer or a sync transfer that must not run
// under the node-core lock (reading message files, encoding, and building the resource, which
// compresses, encrypts and hashes up to a whole segment) runs here, one job at a time. A hook
// takes what a job needs from the store's index and from the link (its snapshot) and hands the
// job over; the thread wakes the loop once a result is there, and a later hook commits it
// through the node core, which refuses a resource whose link went, took up another transfer or
// changed its key meanwhile. A job reads only what it was given: a message removed meanwhile is
// a file that is gone, never another message's bytes, since a file name is never used for a
// second message.
//
// A link has at most one job out at a time, from its handing over until its result is taken:
// a further one is refused before anything of it is built, so what a peer can queue here is
// bounded by its links, and since jobs are taken in the order they came, each link's next job
// waits behind at most one job of every other link. A link that closes takes its waiting job
// with it, unbuilt.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/resource/error.hpp"
#include "core/src/resource/outgoing.hpp"

namespace pelmard {

// What a job built: a resource to commit, or the bytes of an answer that goes in one packet;
// or why it could not.
struct Prepared {
    std::uint64_t ticket = 0;
    // The link the job was handed over for.
    vorlane_core::LinkId link{};
    std::expected<std::variant<vorlane_core::PreparedResource, vorlane_core::Bytes>,
                  vorlane_core::ResourceError>
        built = std::unexpected(vorlane_core::ResourceErrorKind::InvalidRequest);
    // Of a sync transfer: the messages read, and the length of the payload made of them.
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    // A sync transfer none of whose messages was left to read: nothing to send, which is not
    // a failure to build.
    bool nothing_to_send = false;
};

class Preparer {
public:
    // Runs on the thread; it must touch nothing the node thread changes.
    using Job = std::function<Prepared()>;

    // Starts the thread.
    Preparer();
    // Finishes the job under way and drops those still waiting: nothing of them was sent, and
    // their askers were told nothing yet.
    ~Preparer();
    Preparer(const Preparer&) = delete;
    Preparer& operator=(const Preparer&) = delete;

    // Called on the thread after each job; it must not wait for anything the caller holds.
    void on_results(std::function<void()> ready);
    // Hands `job` over for `link`; never waits. The ticket its result will carry, or none when
    // the link has a job out already (nothing of this one is kept).
    std::optional<std::uint64_t> submit(const vorlane_core::LinkId& link, Job job);
    // Whether the link has a job handed over whose result was not taken yet.
    bool busy(const vorlane_core::LinkId& link) const;
    // Drops the link's job if it has not started: it is never built and brings no result. One
    // under way is finished and its result comes as any other.
    void cancel(const vorlane_core::LinkId& link);
    // The results there are, in the order the jobs came; never waits.
    std::vector<Prepared> take_results();
    // Waits at most `bound` until a result is there or no job is in flight; whether one is.
    bool wait_results(std::chrono::milliseconds bound);
    // Jobs handed over whose results were not taken yet (dropped ones not counted).
    std::size_t in_flight() const;
    // Jobs the thread has run so far.
    std::uint64_t built() const;

private:
    struct Waiting {
        std::uint64_t ticket = 0;
        vorlane_core::LinkId link{};
        Job job;
    };
    void run();

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Waiting> waiting_;
    std::vector<Prepared> results_;
    // The links with a job out, with its ticket.
    std::unordered_map<vorlane_core::LinkId, std::uint64_t, vorlane_core::ByteArrayHash> out_;
    std::size_t in_flight_ = 0;
    std::uint64_t built_ = 0;
    std::uint64_t next_ticket_ = 1;
    std::function<void()> ready_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace pelmard
