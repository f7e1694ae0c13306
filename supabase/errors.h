#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace velm::supabase {

// Every failure of the backend client. Its text form is the kind name, ": " and the
// message; other code searches these texts for the kind names, so they never change.
class BackendException : public std::exception {
public:
    explicit BackendException(QString message) : message_(std::move(message)) {}
    virtual QString kind() const = 0;
    const QString& message() const { return message_; }
    virtual QString toString() const { return kind() + QStringLiteral(": ") + message_; }
    const char* what() const noexcept override {
        if (what_.isEmpty()) what_ = toString().toUtf8();
        return what_.constData();
    }

private:
    QString message_;
    mutable QByteArray what_;
};

// The transport could not connect or lost the connection.
class SocketException : public BackendException {
public:
    using BackendException::BackendException;
    QString kind() const override { return QStringLiteral("SocketFailure"); }
};

class TimeoutException : public BackendException {
public:
    using BackendException::BackendException;
    QString kind() const override { return QStringLiteral("TimeoutFailure"); }
};

// The HTTP client's own request failure (TLS, protocol, a malformed answer).
class ClientException : public BackendException {
public:
    using BackendException::BackendException;
    QString kind() const override { return QStringLiteral("HttpClientFailure"); }
};

// The backend refused a request. HTTP 401 maps to code "401" whatever the body says,
// 403 to the body's SQLSTATE when it has one and "403" otherwise, a 5xx without a body
// code to its status number.
class PostgrestException : public BackendException {
public:
    PostgrestException(QString message, QString code, QString details = {}, QString hint = {}, int status = 0)
        : BackendException(std::move(message)), code_(std::move(code)), details_(std::move(details)),
          hint_(std::move(hint)), status_(status) {}
    QString kind() const override { return QStringLiteral("PostgrestError"); }
    const QString& code() const { return code_; }
    const QString& details() const { return details_; }
    const QString& hint() const { return hint_; }
    int status() const { return status_; }
    // The backend's unique violation: a row with this key exists already.
    static bool isUniqueViolationCode(const QString& code) { return code == QLatin1String("23505"); }
    bool isUniqueViolation() const { return isUniqueViolationCode(code_); }
    QString toString() const override {
        return kind() + QStringLiteral("(message: ") + message() + QStringLiteral(", code: ") + code_ +
               QStringLiteral(", details: ") + details_ + QStringLiteral(", hint: ") + hint_ + QLatin1Char(')');
    }

private:
    QString code_, details_, hint_;
    int status_;
};

class AuthException : public BackendException {
public:
    AuthException(QString message, int statusCode = 0, QString code = {})
        : BackendException(std::move(message)), statusCode_(statusCode), code_(std::move(code)) {}
    QString kind() const override { return QStringLiteral("AuthError"); }
    int statusCode() const { return statusCode_; }
    const QString& code() const { return code_; }
    // The status and the service's error code go into the text, since callers search it
    // (a spent refresh token answers "refresh_token_already_used").
    QString toString() const override {
        QString s = kind() + QStringLiteral(": ") + message();
        if (statusCode_ != 0 || !code_.isEmpty()) {
            s += QStringLiteral(" (status: ") + QString::number(statusCode_);
            if (!code_.isEmpty()) s += QStringLiteral(", code: ") + code_;
            s += QLatin1Char(')');
        }
        return s;
    }
    // What an operation that needs a session raises without one.
    static AuthException sessionMissing() { return AuthException(QStringLiteral("Auth session missing!"), 400); }

private:
    int statusCode_;
    QString code_;
};

class StorageException : public BackendException {
public:
    StorageException(QString message, int statusCode = 0, QString error = {})
        : BackendException(std::move(message)), statusCode_(statusCode), error_(std::move(error)) {}
    QString kind() const override { return QStringLiteral("StorageError"); }
    int statusCode() const { return statusCode_; }
    const QString& error() const { return error_; }

private:
    int statusCode_;
    QString error_;
};

}  // namespace velm::supabase
