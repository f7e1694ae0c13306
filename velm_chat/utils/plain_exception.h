#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace velm::chat {

// A failure without a kind of its own; its text form is "Exception: " + the message, which
// callers store as an error text and search.
class PlainException : public std::exception {
public:
    explicit PlainException(QString message)
        : message_(std::move(message)), what_((QStringLiteral("Exception: ") + message_).toUtf8()) {}
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return what_.constData(); }

private:
    QString message_;
    QByteArray what_;
};

}  // namespace velm::chat
