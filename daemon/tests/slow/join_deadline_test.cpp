// Without a stack daemon, pelmard waits out its minute and then gives up with the join-failure
// text.
#include "daemon/tests/process/daemon_process.hpp"

#include <gtest/gtest.h>

namespace pelmard::test {
namespace {

TEST(DaemonSlow, NoStackDaemonGivesUpAfterAMinute) {
    World w;
    const auto start = std::chrono::steady_clock::now();
    auto p = w.start_pelmard();
    EXPECT_EQ(p->wait_exit(120s), std::optional<int>(1)) << p->stderr_text();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 58s);
    const std::string log = p->stderr_text();
    EXPECT_EQ(count_of(log, "waiting up to 60 s for it"), 1u) << log;
    EXPECT_NE(log.find("pelmard: could not join the Galden shared instance named '" + w.instance +
                       "'.\n  pelmard talks to a daemon that is already running; start one with "
                       "`tessad` (or the reference `gnsd`), or name another instance with "
                       "--instance / --gnsconfig.\n  The stack said: "),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace pelmard::test
