// The node's own runtime: an io_context run by one thread, "galden-node", on which the driver
// loop, the interface tasks, the shared-instance tasks and the RPC service run, and a small
// pool of threads for work that blocks (the storage writes).
//
// Releasing the runtime stops the io_context and releases every task still on it: their
// sockets close and their channels with them. Released on any other thread, the release waits
// only for the handler the node thread is running to return; released on the node thread
// itself (from a hook), the thread finishes the release on its own once that handler returns.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "std/src/driver/loop_handle.hpp"
#include "std/src/driver/storage_flush.hpp"

namespace vorlane_std::driver {

inline constexpr std::string_view kNodeThreadName = "galden-node";

class AsioNodeRuntime final : public NodeRuntime {
public:
    // Starts the node thread and the blocking pool; the text of what failed when a thread
    // cannot be started.
    static std::expected<std::unique_ptr<AsioNodeRuntime>, std::string> build();
    ~AsioNodeRuntime() override;
    AsioNodeRuntime(const AsioNodeRuntime&) = delete;
    AsioNodeRuntime& operator=(const AsioNodeRuntime&) = delete;

    asio::any_io_executor executor() const;
    // Runs each job on the blocking pool.
    SpawnBlocking spawn_blocking() const;
    // Keeps `object` alive as long as the runtime, released before the tasks are.
    void keep(std::shared_ptr<void> object);

    struct Impl;

private:
    explicit AsioNodeRuntime(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace vorlane_std::driver
