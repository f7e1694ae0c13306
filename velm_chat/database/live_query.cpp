/*
 * Carries table changes to live queries: notify() marks the queries that read a changed table, a
 * zero-delay timer gathers the marks, and runNow() refreshes and signals the outcome.
 */
#include "velm_chat/database/live_query.h"

#include "core/async.h"

#include <algorithm>

namespace velm::chat {

void TableUpdates::add(LiveQueryBase* query) { queries_.push_back(query); }

void TableUpdates::remove(LiveQueryBase* query) {
    queries_.erase(std::remove(queries_.begin(), queries_.end(), query), queries_.end());
}

void TableUpdates::notify(const QSet<QString>& tables) {
    // Walks a copy, so that queries added or removed meanwhile do not invalidate the loop.
    for (LiveQueryBase* q : std::vector<LiveQueryBase*>(queries_)) {
        if (q->tables().intersects(tables)) q->markDirty();
    }
}

LiveQueryBase::LiveQueryBase(std::shared_ptr<TableUpdates> updates, QSet<QString> tables)
    : updates_(std::move(updates)), tables_(std::move(tables)) {
    updates_->add(this);
}

LiveQueryBase::~LiveQueryBase() { updates_->remove(this); }

void LiveQueryBase::markDirty() {
    // Several writes before the timer fires share one run. While a failure waits to be told, the
    // mark is remembered instead, since that timer does not refresh by itself.
    if (timer_.isActive()) {
        if (lastError_) dirtyWhileFailing_ = true;
        return;
    }
    timer_ = core::clock().singleShot(0, [this]() { runNow(); });
}

void LiveQueryBase::failFirstRun(const QString& error) {
    lastError_ = error;
    timer_ = core::clock().singleShot(0, [this, error]() {
        const bool rerun = std::exchange(dirtyWhileFailing_, false);
        Q_EMIT failed(error);
        if (rerun) runNow();
    });
}

void LiveQueryBase::runNow() {
    bool differs = false;
    try {
        differs = refresh();
        lastError_.reset();
    } catch (...) {
        lastError_ = core::currentExceptionText();
        Q_EMIT failed(*lastError_);
        return;
    }
    // Emitted outside the try, so an exception from a listener is not taken for a failed query.
    if (differs) Q_EMIT changed();
}

}  // namespace velm::chat
