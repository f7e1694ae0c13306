#pragma once

#include <QJsonArray>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::app {

// A list read again on every change: each read may answer late, so only an answer newer
// than the last one handed on is handed on. Without it a removal followed by a re-invitation,
// answered out of order, would leave the older list on screen until the next change.
class OrderedRefetch {
public:
    using Fetch = std::function<QCoro::Task<QJsonArray>()>;
    using Deliver = std::function<void(const QJsonArray& rows)>;

    // The label names the list in the log: "chat: read <label> skipped: …" on a failed read.
    OrderedRefetch(QString label, Fetch fetch, Deliver deliver);
    ~OrderedRefetch();
    OrderedRefetch(const OrderedRefetch&) = delete;
    OrderedRefetch& operator=(const OrderedRefetch&) = delete;

    void trigger();
    // Nothing is handed on after this, also of reads still under way.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velm::app
