#pragma once

#include "core/clock.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// A user search typed into a field: it runs a pause after the last change, an emptied field
// clears at once, and only the newest search's answer lands.
class DebouncedUserSearch : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kDebounceMs = 350;
    using Search = std::function<QCoro::Task<QList<QJsonObject>>(QString)>;

    DebouncedUserSearch(Search search, QString taskName, QObject* parent = nullptr);

    // False: the search is skipped and what was found stays (nobody signed in).
    std::function<bool()> canSearch;
    // Called with each landed answer, after it is shown.
    std::function<void(const QList<QJsonObject>&)> found;
    // Heads the error line of a failed search; each screen names its own.
    QString failureLine = QStringLiteral("Error searching users: ");

    const QString& query() const { return query_; }
    void setQuery(const QString& text);
    bool searching() const { return searching_; }
    const QList<QJsonObject>& results() const { return results_; }
    int generation() const { return generation_; }

    // Runs the search now (the pause's timer calls it).
    QCoro::Task<> search(QString text);

Q_SIGNALS:
    void changed();

private:
    Search search_;
    QString taskName_;
    QString query_;
    bool searching_ = false;
    QList<QJsonObject> results_;
    int generation_ = 0;
    core::TimerHandle debounce_;
};

}  // namespace velm::app
