#pragma once

#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QRandomGenerator>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::core {
template <typename T>
class Completer;
}

namespace velm::app {

// The on-device bot check before an account is created: a distorted six-character code
// the user types back. Nothing leaves the device. The page answers yes only for a match;
// the back arrow answers no.
class RiddleVerificationScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString code READ code NOTIFY changed)
    Q_PROPERTY(QString input READ input WRITE setInput NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool verifying READ verifying NOTIFY changed)
    Q_PROPERTY(bool finished READ isFinished NOTIFY changed)

public:
    // Upper-case letters without I and O, digits 2 to 9.
    static inline const QString kAlphabet = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
    static constexpr int kCodeLength = 6;
    static constexpr qint64 kVerifyDelayMs = 500;
    static constexpr qint64 kErrorShownMs = 3000;

    // Unseeded in production; tests give a seed.
    explicit RiddleVerificationScreen(std::optional<quint32> seed = std::nullopt, QObject* parent = nullptr);
    ~RiddleVerificationScreen() override;

    QString code() const { return code_; }
    QString input() const { return input_; }
    void setInput(const QString& input);
    QString errorText() const { return errorText_; }
    bool verifying() const { return verifying_; }
    bool isFinished() const;

    Q_INVOKABLE void generateCaptcha();
    Q_INVOKABLE void verifyCaptcha();
    // The back arrow: the page closes with no.
    Q_INVOKABLE void back();
    // The page was left some other way: no answer, which the caller reads as no.
    void close();

    // Completes once with the page's answer.
    QCoro::Task<bool> result();

Q_SIGNALS:
    void changed();

private:
    void finish(bool passed);
    void checkAnswer(QString prepared);

    QRandomGenerator random_;
    QString code_;
    QString input_;
    QString errorText_;
    bool verifying_ = false;
    std::shared_ptr<core::Completer<bool>> answer_;
    ScreenScope scope_;
};

}  // namespace velm::app
