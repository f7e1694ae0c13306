#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace velm::chat {

// An operation called in a state that does not allow it (a programming error of the caller).
class StateError : public std::exception {
public:
    explicit StateError(QString message) : message_(std::move(message)), what_(message_.toUtf8()) {}
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return what_.constData(); }

private:
    QString message_;
    QByteArray what_;
};

}  // namespace velm::chat
