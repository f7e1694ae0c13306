#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The school module's service; here only its parent check, the one way into the module.
class CalendarService {
public:
    // Whether the signed-in user is a parent. Answers false for every account: no query,
    // no preference, no failure.
    QCoro::Task<bool> isParent() const;
};

// The cached parent flag "is_parent_" + user id, read only when the check itself fails.
namespace ParentStatusHelper {
QString prefsKey(const QString& userId);
QCoro::Task<bool> isParent(QString userId);
QCoro::Task<> clearParentStatus(QString userId);
}  // namespace ParentStatusHelper

// The parent status the home navigation watches: none while it loads, then the answer,
// kept until invalidated. The check and the signed-in user are injectable; by default the
// check is CalendarService::isParent.
class ParentStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isParent READ isParent NOTIFY changed)

public:
    using Check = std::function<QCoro::Task<bool>()>;
    using SignedInUser = std::function<std::optional<QString>()>;

    ParentStatus(SignedInUser user, Check check = {}, QObject* parent = nullptr);
    ~ParentStatus() override;

    // None while loading; false also after a failure that the cache could not answer.
    std::optional<bool> value() const { return value_; }
    // Loading and failure count as no.
    bool isParent() const { return value_.value_or(false); }
    // Drops the answer and asks again.
    void invalidate();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> compute(int generation);

    SignedInUser user_;
    Check check_;
    std::optional<bool> value_;
    int generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::app
