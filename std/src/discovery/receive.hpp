// The driver's side of received discovery announces: each announce on the discovery name is
// checked and decoded on the node thread, the access-code settings of the interface that heard
// it are remembered for a later auto-connect, and the record is handed to a writer that stores
// it on the blocking pool, one store at a time, so the node thread never waits on files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/src/bytes.hpp"
#include "core/src/identity.hpp"
#include "core/src/ifac.hpp"
#include "core/src/node/events.hpp"
#include "core/src/node/node.hpp"
#include "std/src/discovery/discovery.hpp"
#include "std/src/driver/storage_flush.hpp"
#include "std/src/sync_ext.hpp"

namespace vorlane_std::discovery {

// Discovery hash to the access-code settings of the interface that heard the record's
// announce. Bounded like the store: at most `cap` entries, the oldest insertion dropped first;
// an insert for a hash already held replaces its settings and makes it the newest.
class HearingIfac {
public:
    explicit HearingIfac(std::size_t cap = kMaxStoredRecords) : cap_(cap) {}

    void insert(const Hash32& hash, vorlane_core::IfacSettings settings);
    void erase(const Hash32& hash);
    std::optional<vorlane_core::IfacSettings> find(const Hash32& hash) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        vorlane_core::IfacSettings settings;
        std::uint64_t order = 0;
    };
    std::size_t cap_;
    std::uint64_t next_order_ = 0;
    std::map<Hash32, Entry> entries_;
    // Insertion order to hash; an entry's current order is the one that counts.
    std::map<std::uint64_t, Hash32> by_order_;
};

using SharedHearingIfac = std::shared_ptr<sync_ext::TrackedMutex<HearingIfac>>;

// Runs store jobs one after another on the blocking pool. A job is refused when `max_pending`
// wait already (a flood of announces is dropped, not queued without end).
class DiscoveryWriter : public std::enable_shared_from_this<DiscoveryWriter> {
public:
    // An empty spawner runs each job on the submitting thread.
    static std::shared_ptr<DiscoveryWriter> create(driver::SpawnBlocking spawn,
                                                   std::size_t max_pending = 256);

    bool submit(driver::BlockingJob job);
    // Waits until no job runs or waits, at most `bound`; false when the bound was reached.
    bool wait_idle(std::chrono::milliseconds bound);

private:
    DiscoveryWriter(driver::SpawnBlocking spawn, std::size_t max_pending)
        : spawn_(std::move(spawn)), max_pending_(max_pending) {}
    void drain();
    void stopped_without_running();

    driver::SpawnBlocking spawn_;
    std::size_t max_pending_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<driver::BlockingJob> jobs_;
    bool running_ = false;
};

// What the loop keeps to receive discovery announces.
struct DiscoveryReceiver {
    std::filesystem::path storage_dir;
    // Opens encrypted announces; also the choice between decode and decode_with_key.
    std::optional<vorlane_core::Identity> network_identity;
    SharedHearingIfac hearing_ifac;
    std::shared_ptr<DiscoveryWriter> writer;
    // Wall-clock Unix seconds with fraction; 0 when the clock cannot be read.
    std::function<double()> wall_secs;
    // Records dropped because too many were waiting to be stored; thins the warning.
    std::uint64_t dropped = 0;

    DiscoveryReceiver(std::filesystem::path dir, std::optional<vorlane_core::Identity> identity,
                      driver::SpawnBlocking spawn, std::function<double()> wall);
};

// One AnnounceReceived event: ignored unless it is on the discovery name; decoded (at cost 14,
// with the network identity when there is one); remembered in `hearing_ifac` when the interface
// that heard it has access-code settings; then stored with the hop count of the path to the
// announcing destination (1 without one) by the writer.
void store_discovery_announce(
    DiscoveryReceiver& receiver, const vorlane_core::node_event::AnnounceReceived& announce,
    sync_ext::TrackedMutex<vorlane_core::NodeCore>& core,
    const std::map<vorlane_core::InterfaceId, vorlane_core::IfacSettings>& interface_ifac);

}  // namespace vorlane_std::discovery
