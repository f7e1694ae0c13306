#pragma once

#include "core/clock.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace velm::app {

// The bar's fill: the theme's error colour, green, orange, or the neutral one.
enum class SnackTone { Plain, Success, Warning, Error };

// Shows one snack bar at a time; a new one replaces the one on screen. Tests read what was
// shown.
class SnackBarHost : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)
    Q_PROPERTY(QString tone READ toneName NOTIFY changed)

public:
    static constexpr qint64 kDefaultDurationMs = 4000;

    using QObject::QObject;

    // Each bar shown answers its own number, so a later close can spare a bar that replaced it.
    quint64 show(const QString& text, qint64 durationMs = kDefaultDurationMs, SnackTone tone = SnackTone::Plain);
    // With a button; without a duration it closes only when hidden or replaced.
    quint64 showWithAction(const QString& text, const QString& actionLabel, std::function<void()> action,
                           SnackTone tone = SnackTone::Plain, std::optional<qint64> durationMs = std::nullopt);
    Q_INVOKABLE void hide();
    // Closes the bar numbered `shownId` when it is still the one on screen.
    void hideShown(quint64 shownId);
    // The button was pressed: its action runs once and the bar closes.
    Q_INVOKABLE void triggerAction();
    QString actionLabel() const { return actionLabel_; }

    QString text() const { return text_; }
    bool visible() const { return visible_; }
    SnackTone tone() const { return tone_; }
    QString toneName() const;
    // Every text shown, oldest first.
    const QStringList& shown() const { return shown_; }

Q_SIGNALS:
    void changed();

private:
    QString text_;
    QString actionLabel_;
    std::function<void()> action_;
    bool visible_ = false;
    SnackTone tone_ = SnackTone::Plain;
    quint64 shownId_ = 0;
    QStringList shown_;
    core::TimerHandle timer_;
};

}  // namespace velm::app
