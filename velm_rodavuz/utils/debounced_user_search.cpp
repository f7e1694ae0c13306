#include "velm_rodavuz/utils/debounced_user_search.h"

#include "core/async.h"
#include "velm_chat/utils/logger.h"

#include <QPointer>

namespace velm::app {

DebouncedUserSearch::DebouncedUserSearch(Search search, QString taskName, QObject* parent)
    : QObject(parent), search_(std::move(search)), taskName_(std::move(taskName)) {}

void DebouncedUserSearch::setQuery(const QString& text) {
    query_ = text;
    const QString trimmed = text.trimmed();
    debounce_ = core::TimerHandle();
    if (trimmed.isEmpty()) {
        ++generation_;
        results_.clear();
        searching_ = false;
    } else {
        QPointer<DebouncedUserSearch> self(this);
        debounce_ = core::clock().singleShot(kDebounceMs, [self, trimmed] {
            if (self) core::start(self->search(trimmed), self->taskName_);
        });
    }
    Q_EMIT changed();
}

QCoro::Task<> DebouncedUserSearch::search(QString text) {
    QPointer<DebouncedUserSearch> self(this);
    const int mine = ++generation_;
    searching_ = true;
    Q_EMIT changed();
    if (canSearch && !canSearch()) {
        searching_ = false;
        Q_EMIT changed();
        co_return;
    }
    try {
        auto finding = search_(text);
        QList<QJsonObject> rows = co_await std::move(finding);
        if (!self || mine != generation_) co_return;
        results_ = rows;
        searching_ = false;
        Q_EMIT changed();
        if (found) found(rows);
    } catch (...) {
        const QString failure = core::currentExceptionText();
        // The search may have gone while it waited: its line is read only while it exists.
        if (!self) co_return;
        chat::Logger::error(failureLine + failure);
        if (mine != generation_) co_return;
        results_.clear();
        searching_ = false;
        Q_EMIT changed();
    }
}

}  // namespace velm::app
