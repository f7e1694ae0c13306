#pragma once

#include "core/async.h"
#include "core/clock.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velm::chat {

class LiveQueryBase;

// Tells live queries that tables changed. Owned by one database; live queries register
// for the tables they read.
class TableUpdates {
public:
    void add(LiveQueryBase* query);
    void remove(LiveQueryBase* query);
    void notify(const QSet<QString>& tables);
    int watcherCount() const { return int(queries_.size()); }

private:
    std::vector<LiveQueryBase*> queries_;
};

// A query that runs again when one of its tables changes: re-runs are coalesced to one per
// event-loop turn (a zero-delay timer of the clock), and `changed` is emitted only when
// the result differs.
class LiveQueryBase : public QObject {
    Q_OBJECT
public:
    LiveQueryBase(std::shared_ptr<TableUpdates> updates, QSet<QString> tables);
    ~LiveQueryBase() override;

    const QSet<QString>& tables() const { return tables_; }
    bool rerunPending() const { return timer_.isActive(); }
    const std::optional<QString>& lastError() const { return lastError_; }

    // Called by TableUpdates.
    void markDirty();

Q_SIGNALS:
    void changed();
    void failed(const QString& error);

protected:
    // Runs the query; true when the result differs from the last one.
    virtual bool refresh() = 0;
    void runNow();
    // A first run that failed: the error reaches the listeners as a failed event on the
    // next turn, since none could be connected while the query was being made.
    void failFirstRun(const QString& error);

private:
    std::shared_ptr<TableUpdates> updates_;
    QSet<QString> tables_;
    core::TimerHandle timer_;
    std::optional<QString> lastError_;
    bool dirtyWhileFailing_ = false;  // a change arrived before the first run's error was told
};

template <typename T>
class LiveQuery final : public LiveQueryBase {
public:
    // run gives the result, or none when its database is gone (the query then stays put).
    LiveQuery(std::shared_ptr<TableUpdates> updates, QSet<QString> tables, std::function<std::optional<T>()> run)
        : LiveQueryBase(std::move(updates), std::move(tables)), run_(std::move(run)) {
        try {
            auto first = run_();
            if (first) value_ = std::move(*first);
        } catch (...) {
            failFirstRun(core::currentExceptionText());
        }
    }

    const T& value() const { return value_; }

private:
    bool refresh() override {
        auto next = run_();
        if (!next || *next == value_) return false;
        value_ = std::move(*next);
        return true;
    }

    std::function<std::optional<T>()> run_;
    T value_{};
};

}  // namespace velm::chat
