#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace velm::test {

// Stands in for a conversation view's state and keeps the messages it was asked to go to.
class JumpRecorder final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    QStringList asked;

    Q_INVOKABLE void scrollToMessage(const QString& messageId) { asked << messageId; }
};

}  // namespace velm::test
