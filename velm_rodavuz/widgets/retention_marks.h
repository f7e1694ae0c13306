#pragma once

#include "velm_rodavuz/providers/retention_provider.h"

#include <QObject>
#include <QString>

namespace velm::app {

// A chat's auto-delete clock as the title and the list rows draw it: which rule covers the
// chat ("none", "byDefault" or "custom") and its period ("7d"), following both rules live.
class RetentionBadge final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString indicator READ indicator NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString durationLabel READ durationLabel NOTIFY changed)

public:
    // With `withPeriod` it also follows the rule's period for the label.
    RetentionBadge(core::ProviderScope& scope, bool withPeriod, QObject* parent = nullptr);

    // Follows another chat; an empty id shows nothing.
    void setChatId(const QString& chatId);
    QString chatId() const { return chatId_; }

    RetentionIndicator value() const { return indicator_; }
    QString indicator() const;
    bool shown() const { return indicator_ != RetentionIndicator::none; }
    // The period's label while a rule applies and its period is known; else empty.
    QString durationLabel() const;

Q_SIGNALS:
    void changed();

private:
    void update();

    core::ProviderScope& scope_;
    bool withPeriod_;
    QString chatId_;
    core::Subscription<core::StreamElement<RetentionIndicator>> indicatorSub_;
    core::Subscription<core::StreamElement<std::optional<qint64>>> daysSub_;
    // Kept through a failed evaluation: a reader shows what it showed before.
    RetentionIndicator indicator_ = RetentionIndicator::none;
    std::optional<qint64> days_;
};

// A message's clock in its last hour before its chat's "clear" rule takes it.
class ExpiringSoonMark final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool expiring READ expiring NOTIFY changed)

public:
    ExpiringSoonMark(core::ProviderScope& scope, const ExpiringSoonKey& key, QObject* parent = nullptr);

    bool expiring() const { return expiring_; }

Q_SIGNALS:
    void changed();

private:
    core::Subscription<core::StreamElement<bool>> sub_;
    bool expiring_ = false;
};

}  // namespace velm::app
