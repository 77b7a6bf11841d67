/*
 * Keeps the driver loop's ordered handle list and retires interfaces from the shared registries.
 * Handles are appended in order and removed by id, with the rotation start kept in range.
 * retire_interface reads the byte counters under the statistics lock. Then, under the registry
 * lock, it drops the description and credits the counts to the parent.
 */
#include "std/src/driver/interface_list.hpp"

#include <algorithm>

namespace vorlane_std::driver {

void push_interface_handle(InterfaceList& list, interfaces::InterfaceHandle handle) {
    list.handles.push_back(std::move(handle));
}

bool remove_interface_handles(InterfaceList& list, vorlane_core::InterfaceId id) {
    const auto removed = std::erase_if(list.handles, [id](const interfaces::InterfaceHandle& h) {
        return h.info.interface_id == id;
    });
    // For example, start 5 with 3 handles left becomes 2. An empty list resets start to 0, which
    // avoids a modulo by zero.
    list.start = list.handles.empty() ? 0 : list.start % list.handles.size();
    return removed > 0;
}

std::string interface_name(const InterfaceList& list, vorlane_core::InterfaceId id) {
    const auto* h = interfaces::find_handle(std::span(list.handles), id);
    return h ? h->info.name : "unknown";
}

void retire_interface(InterfaceRegistry& interfaces, StatisticsRegistry& statistics,
                      std::atomic<std::uint64_t>& local_clients, vorlane_core::InterfaceId id) {
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    {
        auto stats = sync_ext::lock_or_recover(statistics);
        // A missing or null statistics entry leaves both counts at 0, so the parent gains nothing.
        if (auto it = stats->find(id); it != stats->end() && it->second) {
            rx = it->second->rx_bytes.load(std::memory_order_relaxed);
            tx = it->second->tx_bytes.load(std::memory_order_relaxed);
        }
    }
    bool local_client = false;
    {
        auto registry = sync_ext::lock_or_recover(interfaces);
        auto it = registry->find(id);
        if (it != registry->end()) {
            local_client = it->second.type_name == "LocalClientInterface";
            // The parent id is copied before erase, because erase invalidates the iterator that
            // holds it.
            const std::optional<vorlane_core::InterfaceId> parent = it->second.parent;
            registry->erase(it);
            if (parent) {
                if (auto p = registry->find(*parent); p != registry->end()) {
                    p->second.rx_bytes += rx;
                    p->second.tx_bytes += tx;
                }
            }
        }
    }
    if (!local_client) return;
    std::uint64_t count = local_clients.load(std::memory_order_relaxed);
    // A failed compare-exchange reloads count with the current value and the test repeats, so the
    // decrement happens only while the count is above 0.
    while (count > 0 &&
           !local_clients.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
    }
}

}  // namespace vorlane_std::driver
