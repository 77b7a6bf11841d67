// An engine for the benchmarks: over a given store, no stamp cost, no store limit, its console
// events let go of.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/src/identity.hpp"
#include "daemon/src/engine/engine.hpp"
#include "std/src/file_propagation_store.hpp"

namespace pelmard::bench {

inline std::unique_ptr<PropagationEngine> stamp_free_engine(
    vorlane_core::Identity identity, vorlane_std::FilePropagationStore store) {
    EngineSettings s{std::move(identity), PropagationNode{.message_store = std::move(store)}};
    s.node.stamp_cost = 0;
    s.node.stamp_cost_flexibility = 0;
    s.store_limit = UINT64_MAX;
    auto engine = std::make_unique<PropagationEngine>(std::move(s));
    (void)engine->take_console_receiver();
    return engine;
}

}  // namespace pelmard::bench
