// The bytes a node lets its incoming transfers hold at once. Every transfer the node accepts
// first claims its advertised size here and gives it back when it ends, however it ends: the
// claim travels with the transfer's record and is released with it, also where the record ends
// on another thread (a resource assembled on a worker holds its bytes until that work ends). An
// advertisement that does not fit is refused like one past the size limit.
//
// Without it a peer could have the node set aside a whole advertised transfer on every link it
// opens, for as long as it keeps each transfer crawling along, at no cost beyond a few parts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace vorlane_core {

class TransferClaim;

class TransferBudget {
public:
    explicit TransferBudget(std::uint64_t limit) : pool_(std::make_shared<Pool>(limit)) {}

    std::uint64_t limit() const { return pool_->limit; }
    // Bytes claimed by the transfers alive now.
    std::uint64_t held() const { return pool_->held.load(std::memory_order_relaxed); }
    bool fits(std::uint64_t bytes) const {
        return bytes <= pool_->limit && held() <= pool_->limit - bytes;
    }
    // A claim on `bytes`; none when they would take what is held past the limit. Claims are
    // made by one thread at a time (the node core's); they may end on any thread, which only
    // ever lowers what is held, so a claim that fits stays within the limit.
    std::optional<TransferClaim> claim(std::uint64_t bytes);

private:
    friend class TransferClaim;
    struct Pool {
        explicit Pool(std::uint64_t l) : limit(l) {}
        std::uint64_t limit;
        std::atomic<std::uint64_t> held{0};
    };
    // Shared with the claims, which may outlive the node that made them.
    std::shared_ptr<Pool> pool_;
};

// Bytes taken from a TransferBudget, given back when the claim ends. A copy claims nothing:
// only the original gives its bytes back, so a record copied for inspection never frees what
// the transfer still holds. Equality ignores claims: they are not part of a record's value.
class TransferClaim {
public:
    TransferClaim() = default;
    ~TransferClaim() { release(); }
    TransferClaim(TransferClaim&& other) noexcept
        : pool_(std::move(other.pool_)), bytes_(std::exchange(other.bytes_, 0)) {}
    TransferClaim& operator=(TransferClaim&& other) noexcept {
        if (this != &other) {
            release();
            pool_ = std::move(other.pool_);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    TransferClaim(const TransferClaim&) {}
    TransferClaim& operator=(const TransferClaim& other) {
        if (this != &other) release();
        return *this;
    }

    std::uint64_t bytes() const { return bytes_; }

    friend bool operator==(const TransferClaim&, const TransferClaim&) { return true; }

private:
    friend class TransferBudget;
    TransferClaim(std::shared_ptr<TransferBudget::Pool> pool, std::uint64_t bytes)
        : pool_(std::move(pool)), bytes_(bytes) {}
    void release() {
        if (pool_) pool_->held.fetch_sub(bytes_, std::memory_order_relaxed);
        pool_.reset();
        bytes_ = 0;
    }

    std::shared_ptr<TransferBudget::Pool> pool_;
    std::uint64_t bytes_ = 0;
};

inline std::optional<TransferClaim> TransferBudget::claim(std::uint64_t bytes) {
    if (!fits(bytes)) return std::nullopt;
    pool_->held.fetch_add(bytes, std::memory_order_relaxed);
    return TransferClaim(pool_, bytes);
}

}  // namespace vorlane_core
