#pragma once

#include "velm_rodavuz/screens/calls/call_placement.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

namespace velm::chat {
class CallService;
}

namespace velm::app {

// The voice-call button of a one-to-one chat: hidden until the call engine exists (it
// shows whenever that comes), disabled while a call is live or it is placing one.
class CallButton : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(QString tooltip READ tooltip CONSTANT)

public:
    // request: the callee and where the call screen opens; its finished is the button's own.
    CallButton(CallPlacementRequest request, std::optional<QString> label = std::nullopt, QObject* parent = nullptr);

    bool visible() const { return !engine_.isNull(); }
    bool enabled() const;
    bool starting() const { return starting_; }
    QString tooltip() const { return label_.value_or(QStringLiteral("Voice call")); }
    void setPeer(QString peerId, QString peerName, std::optional<QString> avatarUrl);

    Q_INVOKABLE void tap();

Q_SIGNALS:
    void changed();

private:
    void attach(chat::CallService* engine);

    CallPlacementRequest request_;
    std::optional<QString> label_;
    QPointer<chat::CallService> engine_;
    QMetaObject::Connection callConnection_;
    bool starting_ = false;
};

}  // namespace velm::app
