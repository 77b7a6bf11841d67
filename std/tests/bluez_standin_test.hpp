// The set-up the BlueZ task tests share: a private bus, the BlueZ stand-in on it with one
// adapter, hci0, and the adapter as a session of the code under test sees it.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "std/src/interfaces/ble/bluez/bluez.hpp"
#include "std/tests/bluez_standin.hpp"
#include "std/tests/dbus_bus.hpp"

namespace vorlane_std::test {

class BluezStandinTest : public ::testing::Test {
protected:
    // Call from SetUp once SKIP_WITHOUT_DBUS_DAEMON() has let the test run.
    void start_standin(interfaces::ble::BluezTiming timing = {}) {
        bus_.emplace();
        ASSERT_TRUE(run_coro(io_, [this, timing]() -> asio::awaitable<void> {
            standin_ = co_await BluezStandin::start(io_.get_executor(), bus_->address());
            standin_->add_adapter("hci0", "00:1A:7D:DA:71:01");
            auto s = co_await interfaces::ble::BluezSession::open(io_.get_executor(),
                                                                  bus_->address(), timing);
            if (!s) throw std::runtime_error(dbus::to_string(s.error()));
            adapter_ = interfaces::ble::adapter_handle(*s, "hci0");
        }));
    }

    asio::io_context io_;
    std::optional<PrivateBus> bus_;
    std::unique_ptr<BluezStandin> standin_;
    interfaces::ble::BleAdapter adapter_;
};

}  // namespace vorlane_std::test
