// A propagation engine as the processor of side A of a driver pair, for tests that run the
// engine on real drivers.
#pragma once

#include <cstdint>
#include <memory>

#include "daemon/src/engine/engine.hpp"
#include "std/src/file_propagation_store.hpp"
#include "std/tests/temp_dir.hpp"
#include "std/tests/two_drivers.hpp"

namespace pelmard::test {

// An engine under A's identity with a fresh message store in `dir`, at `stamp_cost` with no
// flexibility. Returns the engine the driver now owns, or null when the store cannot open.
inline PropagationEngine* install_engine(vorlane_std::test::TwoDrivers& pair,
                                         vorlane_std::test::TempDir& dir, std::uint8_t stamp_cost) {
    auto store = vorlane_std::FilePropagationStore::open(dir / "messagestore", 1'000'000);
    if (!store) return nullptr;
    EngineSettings settings{pair.a_identity, PropagationNode{.message_store = std::move(*store)}};
    settings.node.stamp_cost = stamp_cost;
    settings.node.stamp_cost_flexibility = 0;
    auto engine = std::make_unique<PropagationEngine>(std::move(settings));
    PropagationEngine* installed = engine.get();
    pair.set_processor(vorlane_std::test::Side::A, std::move(engine));
    return installed;
}

}  // namespace pelmard::test
