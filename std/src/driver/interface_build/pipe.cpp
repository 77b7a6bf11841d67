/*
 * Turns a PipeInterface section into exactly one supervised pipe interface. pipe_builder refuses a
 * section without a command. Otherwise it fills PipeSettings with a name derived from the
 * interface id, the clamped respawn delay, the channel capacity and the context's reconnect
 * notice, and hands them to spawn_pipe on the context's executor.
 */
#include "std/src/driver/interface_build/pipe.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "std/src/interfaces/pipe.hpp"

namespace vorlane_std::driver {

std::chrono::nanoseconds pipe_respawn_delay(std::optional<double> respawn_delay) {
    constexpr auto kDefault = std::chrono::seconds(5);
    // NaN, infinities and negative values all fall back to the 5 s default instead of reaching the
    // conversion below.
    if (!respawn_delay || !std::isfinite(*respawn_delay) || *respawn_delay < 0) return kDefault;
    // Beyond what nanoseconds hold, the longest pause they can.
    const long double ns = static_cast<long double>(*respawn_delay) * 1e9L;
    // The check is done in long double before the cast, because converting a value beyond int64 is
    // undefined. For example, 1e10 s is 1e19 ns, which is above the limit of about 9.22e18.
    if (ns >= static_cast<long double>(std::chrono::nanoseconds::max().count()))
        return std::chrono::nanoseconds::max();
    // For example, 2.5 gives 2500000000 ns; any fraction of a nanosecond is truncated.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

BuildResult pipe_builder(vorlane_core::InterfaceId interface_id, const InterfaceConfig& config,
                         const InterfaceBuildContext& context, BackgroundTasks&) {
    if (!config.command)
        return std::unexpected(DriverError::config("PipeInterface requires command"));
    interfaces::PipeSettings s;
    s.name = fmt::format("pipe_{}", interface_id);
    s.command = *config.command;
    s.respawn_delay = pipe_respawn_delay(config.respawn_delay);
    s.interface_id = interface_id;
    s.channel_capacity = channel_capacity(config, interfaces::kPipeDefaultChannelCapacity);
    s.reconnected_notice = context.reconnected_notice;
    std::vector<interfaces::InterfaceHandle> handles;
    handles.push_back(interfaces::spawn_pipe(context.executor, std::move(s)));
    VORLANE_LOG(kPipeBuildTarget, Info, "Pipe interface (command: {})", *config.command);
    return handles;
}

}  // namespace vorlane_std::driver
