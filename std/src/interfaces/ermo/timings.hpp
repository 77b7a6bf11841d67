// The fixed waits of an Ermo's bring-up and session, in one record so that tests can shorten
// them; the defaults are the protocol's figures.
#pragma once

#include <chrono>

namespace vorlane_std::interfaces::ermo {

struct ErmoTimings {
    using ms = std::chrono::milliseconds;
    // After the port opens: the modem may restart when it does.
    ms settle{2'000};
    ms detect_window{200};
    // Between the configuration burst and the window that collects its confirmations.
    ms config_settle{250};
    ms confirm_window{2'000};
    ms config_done{300};
    ms multi_settle{250};
    ms multi_drain{250};
    ms heartbeat{300'000};
};

}  // namespace vorlane_std::interfaces::ermo
