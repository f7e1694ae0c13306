#pragma once

#include "core/clock.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace velm::app {

// Shows one snack bar at a time; a new one replaces the one on screen. Tests read what was
// shown.
class SnackBarHost : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)

public:
    static constexpr qint64 kDefaultDurationMs = 4000;

    using QObject::QObject;

    void show(const QString& text, qint64 durationMs = kDefaultDurationMs);
    // With a button; it closes only when hidden or replaced.
    void showWithAction(const QString& text, const QString& actionLabel, std::function<void()> action);
    Q_INVOKABLE void hide();
    // The button was pressed: its action runs once and the bar closes.
    Q_INVOKABLE void triggerAction();
    QString actionLabel() const { return actionLabel_; }

    QString text() const { return text_; }
    bool visible() const { return visible_; }
    // Every text shown, oldest first.
    const QStringList& shown() const { return shown_; }

Q_SIGNALS:
    void changed();

private:
    QString text_;
    QString actionLabel_;
    std::function<void()> action_;
    bool visible_ = false;
    QStringList shown_;
    core::TimerHandle timer_;
};

}  // namespace velm::app
