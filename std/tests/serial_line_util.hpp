// What the serial line interface tests (board and KISS TNC) share: a bounded wait on a
// condition, a port opener whose device the test can pull and plug back, and a bounded wait
// for the next frame an interface delivers.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/serial_port.hpp"

namespace vorlane_std::testing {

// Whether `pred` holds within `bound`, looking again every 2 ms.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Each call opens the path the test has set, or fails as a missing device when it is empty.
// The test sets it while the interface's I/O thread may be opening it.
struct Opener {
    struct Device {
        std::mutex mutex;
        std::string path;
    };
    std::shared_ptr<Device> device = std::make_shared<Device>();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    // An empty path pulls the device.
    void set_path(std::string path) const {
        std::lock_guard lock(device->mutex);
        device->path = std::move(path);
    }
    interfaces::PortOpener make(const asio::any_io_executor& ex) const {
        return [ex, device = device, calls = calls]()
                   -> asio::awaitable<
                       std::expected<std::unique_ptr<interfaces::ByteStream>, std::string>> {
            ++*calls;
            std::string p;
            {
                std::lock_guard lock(device->mutex);
                p = device->path;
            }
            if (p.empty()) co_return std::unexpected(std::string("No such file or directory"));
            co_return interfaces::open_serial_port(ex, p, {});
        };
    }
};

// The next frame `handle` delivers within `bound`.
inline std::optional<vorlane_core::Bytes> next_inbound(
    interfaces::InterfaceHandle& handle,
    std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::optional<vorlane_core::Bytes> got;
    eventually(
        [&] {
            auto r = handle.inbound.try_receive();
            if (r) got = std::move(*r);
            return got.has_value();
        },
        bound);
    return got;
}

}  // namespace vorlane_std::testing
