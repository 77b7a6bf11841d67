#include "std/src/event_log/captures.hpp"

#include <algorithm>

namespace vorlane_std {

std::vector<std::string> EventLogCapture::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

void EventLogCaptures::add(std::shared_ptr<EventLogCapture> capture) {
    std::lock_guard lock(mu_);
    captures_.push_back(std::move(capture));
    count_.store(captures_.size(), std::memory_order_release);
}

void EventLogCaptures::remove(const EventLogCapture& capture) {
    std::lock_guard lock(mu_);
    std::erase_if(captures_, [&](const auto& c) { return c.get() == &capture; });
    count_.store(captures_.size(), std::memory_order_release);
}

void EventLogCaptures::deliver(const EventLines& lines, std::string_view caller, std::uint64_t t) {
    std::lock_guard list_lock(mu_);
    for (const auto& capture : captures_) {
        std::lock_guard lock(capture->mu_);
        capture->lines_.push_back(lines.line);
        capture->lines_.insert(capture->lines_.end(), lines.violations.begin(),
                               lines.violations.end());
        if (auto v = event_schema_violation(lines, capture->extra_rows_, caller, t))
            capture->lines_.push_back(std::move(*v));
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
