#pragma once

#include <QString>

#include <exception>

namespace velm::devserver {

struct HttpReply;

// A refusal of the REST side, answered as {code, message, details, hint}.
struct ApiError : std::exception {
    ApiError(int status, QString code, QString message, QString details = {}, QString hint = {})
        : status(status), code(std::move(code)), message(std::move(message)),
          details(std::move(details)), hint(std::move(hint)) {}
    const char* what() const noexcept override { return "ApiError"; }
    HttpReply toReply() const;

    int status;
    QString code;
    QString message;
    QString details;
    QString hint;
};

// A refusal of the auth side, answered as {code, error_code, msg}.
struct AuthError : std::exception {
    AuthError(int status, QString errorCode, QString message)
        : status(status), errorCode(std::move(errorCode)), message(std::move(message)) {}
    const char* what() const noexcept override { return "AuthError"; }
    HttpReply toReply() const;

    int status;
    QString errorCode;
    QString message;
};

}  // namespace velm::devserver
