// What passes between the node handle and its event loop: the channels the loop receives on
// (start makes them, the handle and the interface tasks keep the senders), the loop's
// completion that the handle waits on when it is dropped, and the runtime the loop runs in.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/src/bytes.hpp"
#include "core/src/node/output.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/channel/watch.hpp"
#include "std/src/interfaces/interfaces.hpp"

namespace vorlane_std::driver {

// A peer that an interface saw come up or go away.
struct PeerEvent {
    enum class Kind : std::uint8_t { Up = 0, Lost = 1 };
    vorlane_core::InterfaceId interface = 0;
    Kind kind = Kind::Up;
    vorlane_core::Hash16 peer{};
};

inline constexpr std::size_t kNewInterfaceCapacity = 32;
inline constexpr std::size_t kInterfaceNoticeCapacity = 16;
inline constexpr std::size_t kCommandCapacity = 256;

// The loop's receiving ends.
struct LoopReceivers {
    // Outputs the accessors produced under the node-core lock, dispatched in order.
    channel::Receiver<vorlane_core::NodeOutput> commands;
    channel::Receiver<interfaces::InterfaceHandle> new_interfaces;
    channel::Receiver<vorlane_core::InterfaceId> reconnected;
    channel::Receiver<vorlane_core::InterfaceId> shared_instance_lost;
    channel::Receiver<vorlane_core::InterfaceId> synthesize_tunnel;
    channel::Receiver<vorlane_core::InterfaceId> disconnected;
    channel::Receiver<PeerEvent> peer_events;
    // True stops the loop.
    channel::WatchReceiver<bool> shutdown;
};

struct LoopSenders {
    channel::Sender<vorlane_core::NodeOutput> commands;
    channel::Sender<interfaces::InterfaceHandle> new_interfaces;
    channel::Sender<vorlane_core::InterfaceId> reconnected;
    channel::Sender<vorlane_core::InterfaceId> shared_instance_lost;
    channel::Sender<vorlane_core::InterfaceId> synthesize_tunnel;
    channel::Sender<vorlane_core::InterfaceId> disconnected;
    channel::Sender<PeerEvent> peer_events;
    channel::WatchSender<bool> shutdown;
};

struct LoopChannels {
    LoopSenders senders;
    LoopReceivers receivers;
};

// Every channel of one loop at its start-up capacity; the shutdown watch reads false.
LoopChannels make_loop_channels();

// Set once the loop's state has been released, whether the loop returned or its task was
// dropped unfinished: the driver's `loop_ended` flag, and what the node handle waits on.
class LoopCompletion {
public:
    void mark_ended() {
        {
            std::lock_guard lock(mu_);
            ended_ = true;
        }
        cv_.notify_all();
    }
    bool ended() const {
        std::lock_guard lock(mu_);
        return ended_;
    }
    // Waits at most `timeout` for the end; whether it came.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return ended_; });
    }
    // The thread the loop runs on, recorded when it starts.
    void set_loop_thread(std::thread::id id) {
        std::lock_guard lock(mu_);
        loop_thread_ = id;
    }
    bool on_loop_thread() const {
        std::lock_guard lock(mu_);
        return loop_thread_ == std::this_thread::get_id();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::thread::id loop_thread_;
};

// The node's own runtime, which start builds: releasing it ends every task still on it.
class NodeRuntime {
public:
    virtual ~NodeRuntime() = default;
};

}  // namespace vorlane_std::driver
