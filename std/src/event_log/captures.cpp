/*
 * Keeps a lock-guarded list of shared captures, and deliver copies each built event line into
 * every one of them. ScopedEventLogCapture adds its capture at construction and removes it by
 * address at destruction. count_ mirrors the list size and is written under the list lock, so
 * empty() can be checked without taking the lock.
 */
#include "std/src/event_log/captures.hpp"

#include <algorithm>

namespace vorlane_std {

using sync_ext::lock_or_recover;

std::vector<std::string> EventLogCapture::lines() const {
    return *lock_or_recover(lines_);
}

void EventLogCaptures::add(std::shared_ptr<EventLogCapture> capture) {
    auto captures = lock_or_recover(captures_);
    captures->push_back(std::move(capture));
    count_.store(captures->size(), std::memory_order_release);
}

void EventLogCaptures::remove(const EventLogCapture& capture) {
    auto captures = lock_or_recover(captures_);
    // Removal goes by identity, so every entry pointing at this capture is removed, and a capture
    // not in the list leaves it unchanged.
    std::erase_if(*captures, [&](const auto& c) { return c.get() == &capture; });
    count_.store(captures->size(), std::memory_order_release);
}

void EventLogCaptures::deliver(const EventLines& lines, std::string_view caller, std::uint64_t t) {
    auto captures = lock_or_recover(captures_);
    for (const auto& capture : *captures) {
        // The list lock is held across the whole delivery and each capture's lines lock is taken
        // inside it, which is the order the header requires.
        auto received = lock_or_recover(capture->lines_);
        received->push_back(lines.line);
        received->insert(received->end(), lines.violations.begin(), lines.violations.end());
        if (auto v = event_schema_violation(lines, capture->extra_rows_, caller, t))
            received->push_back(std::move(*v));
    }
}

std::shared_ptr<EventLogCaptures> event_log_captures() {
    static auto* list = new std::shared_ptr<EventLogCaptures>(std::make_shared<EventLogCaptures>());
    return *list;
}

ScopedEventLogCapture::ScopedEventLogCapture(std::vector<EventSchemaRow> extra_rows,
                                             std::shared_ptr<EventLogCaptures> list)
    : list_(std::move(list)), capture_(std::make_shared<EventLogCapture>(std::move(extra_rows))) {
    list_->add(capture_);
}

ScopedEventLogCapture::~ScopedEventLogCapture() {
    list_->remove(*capture_);
}

}  // namespace vorlane_std
