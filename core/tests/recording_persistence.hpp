// A ratchet store for the tests that records every call and fails its writes on demand.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/src/storage.hpp"

namespace vorlane_core::test {

// Records every call; the writes fail while `fail` is set.
class RecordingPersistence final : public RatchetPersistence {
public:
    struct Log {
        std::vector<std::pair<DestinationHash, double>> ratchets;
        std::vector<DestinationHash> forgotten;
        std::vector<std::pair<DestinationHash, Bytes>> keys;
        bool fail = false;
    };
    explicit RecordingPersistence(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    bool persist_known_ratchet(const DestinationHash& d, const RatchetPublicKey&,
                               double received) override {
        log_->ratchets.emplace_back(d, received);
        return !log_->fail;
    }
    void forget_known_ratchet(const DestinationHash& d) override { log_->forgotten.push_back(d); }
    bool persist_ratchet_keys(const DestinationHash& d, ByteView blob) override {
        log_->keys.emplace_back(d, Bytes(blob.begin(), blob.end()));
        return !log_->fail;
    }

private:
    std::shared_ptr<Log> log_;
};

}  // namespace vorlane_core::test
