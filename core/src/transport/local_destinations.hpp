// The hashes the node core delivers locally: its inbound destinations and one per local link.
#pragma once

#include <cstdint>
#include <set>

#include "core/src/bytes.hpp"

namespace vorlane_core {

// An ordered set that numbers its contents: every change moves `version` on, so a periodic
// job that depends on the whole set (the announce-cache cull protects every hash in it) can
// tell that nothing changed without walking it. A node with thousands of links holds
// thousands of hashes here, and its tick must not cost a pass over them.
class LocalDestinations {
public:
    using Set = std::set<DestinationHash>;
    using value_type = Set::value_type;
    using const_iterator = Set::const_iterator;
    using iterator = Set::const_iterator;

    bool insert(const DestinationHash& hash) {
        const bool added = set_.insert(hash).second;
        if (added) ++version_;
        return added;
    }
    std::size_t erase(const DestinationHash& hash) {
        const std::size_t removed = set_.erase(hash);
        if (removed != 0) ++version_;
        return removed;
    }
    void clear() {
        if (set_.empty()) return;
        set_.clear();
        ++version_;
    }
    bool contains(const DestinationHash& hash) const { return set_.contains(hash); }
    std::size_t size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    const_iterator begin() const { return set_.begin(); }
    const_iterator end() const { return set_.end(); }
    // Two sets of the same version hold the same hashes.
    std::uint64_t version() const { return version_; }

    friend bool operator==(const LocalDestinations& a, const Set& b) { return a.set_ == b; }
    friend bool operator==(const LocalDestinations& a, const LocalDestinations& b) {
        return a.set_ == b.set_;
    }

private:
    Set set_;
    std::uint64_t version_ = 0;
};

}  // namespace vorlane_core
