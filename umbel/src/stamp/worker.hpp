// The stamp worker: one thread that checks the stamps of uploads off the node thread.
//
// The engine hands each upload that needs its stamps judged to the worker as a job, with a
// context of its own that comes back unchanged beside the verdicts; it collects results
// without waiting (or, without a loop that polls, waits for the next one). Jobs run one at a
// time, in order. Both queues are unbounded, so neither side ever waits on the other; what the
// engine keeps in flight is its own to bound.
//
// The thread shares the queues with the handle and nothing else. Dropping the handle closes
// both: the thread ends once its current job is done, and at once when it finds no one left to
// take a result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "std/src/channel/queue.hpp"
#include "umbel/src/stamp/stamp.hpp"

namespace vorlane_umbel {

inline constexpr std::string_view kStampTarget = "vorlane_umbel::stamp";

template <class Context>
struct StampJob {
    // The upload's bytes: one message, or a sync batch of several.
    Bytes data;
    Context context;
    // Compute values even when `cost` is 0.
    bool want_value = false;
    std::uint8_t cost = 0;
    // When not empty, the upload came in parts (a transfer's segments) and these, joined in order
    // on the worker's thread, are its data.
    std::vector<Bytes> parts{};
};

template <class Context>
struct StampJobResult {
    Bytes data;
    Context context;
    StampVerdicts verdicts;
    // The sync batch the data holds, as the worker read it.
    std::optional<ReadSyncBatch> batch;
};

// How the worker reads a job's data: read_upload_stamps, or a test's stand-in that holds the
// verdicts back.
using UploadStampReader =
    std::function<UploadStamps(ByteView data, std::uint8_t cost, bool want_value)>;

namespace detail {

// Ends the process: the engine cannot judge stamps without the worker.
[[noreturn]] void stamp_worker_spawn_failed(const std::system_error& e);

template <class Context>
void stamp_worker_loop(vorlane_std::channel::Receiver<StampJob<Context>> jobs,
                       vorlane_std::channel::Sender<StampJobResult<Context>> results,
                       const UploadStampReader& read_stamps) {
    while (auto job = jobs.receive()) {
        // Nobody will collect what is left.
        if (results.is_closed()) return;
        if (!job->parts.empty()) {
            job->data = vorlane_core::concat(job->parts);
            job->parts = {};
        }
        UploadStamps read = read_stamps(job->data, job->cost, job->want_value);
        StampJobResult<Context> result{std::move(job->data), std::move(job->context),
                                       std::move(read.verdicts), std::move(read.batch)};
        if (results.try_send(std::move(result)) != vorlane_std::channel::SendResult::Sent) return;
    }
}

}  // namespace detail

template <class Context>
class StampWorker {
public:
    using Job = StampJob<Context>;
    using Result = StampJobResult<Context>;

    // Starts the worker thread, detached; a thread that cannot be started ends the process
    // with "failed to spawn thread".
    static StampWorker spawn(UploadStampReader read_stamps = read_upload_stamps) {
        constexpr auto kUnbounded = std::numeric_limits<std::size_t>::max();
        auto [job_tx, job_rx] = vorlane_std::channel::bounded<Job>(kUnbounded);
        auto [result_tx, result_rx] = vorlane_std::channel::bounded<Result>(kUnbounded);
        try {
            std::thread(detail::stamp_worker_loop<Context>, std::move(job_rx), std::move(result_tx),
                        std::move(read_stamps))
                .detach();
        } catch (const std::system_error& e) {
            detail::stamp_worker_spawn_failed(e);
        }
        return StampWorker(std::move(job_tx), std::move(result_rx));
    }

    // Hands `job` to the worker; false, the job dropped, when its thread has ended.
    bool submit(Job job) {
        if (jobs_.try_send(std::move(job)) != vorlane_std::channel::SendResult::Sent) return false;
        ++pending_;
        return true;
    }

    // One finished job, without waiting.
    std::optional<Result> try_result() {
        std::optional<Result> r = std::exchange(waited_, std::nullopt);
        if (!r) {
            auto received = results_.try_receive();
            if (!received) return std::nullopt;
            r = std::move(*received);
        }
        if (pending_ > 0) --pending_;
        return r;
    }

    // Waits at most `bound` for a job to finish, when one is pending; whether a result is
    // there for try_result. For a caller without a loop to poll, such as a simulation that
    // holds its clock meanwhile.
    bool wait_result(std::chrono::milliseconds bound) {
        if (!waited_ && pending_ > 0)
            if (auto r = results_.receive_for(bound)) waited_ = std::move(*r);
        return waited_.has_value();
    }

    // Jobs submitted and not yet collected.
    std::uint64_t pending() const { return pending_; }

private:
    StampWorker(vorlane_std::channel::Sender<Job> jobs,
                vorlane_std::channel::Receiver<Result> results)
        : jobs_(std::move(jobs)), results_(std::move(results)) {}

    vorlane_std::channel::Sender<Job> jobs_;
    vorlane_std::channel::Receiver<Result> results_;
    // The result wait_result took off the queue, for the next try_result.
    std::optional<Result> waited_;
    std::uint64_t pending_ = 0;
};

}  // namespace vorlane_umbel
