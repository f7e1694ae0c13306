/*
 * Turns the two kinds of refusal into JSON replies, each with the thrown status as its HTTP
 * status.
 */
#include "backend/devserver/api_error.h"

#include "backend/devserver/http_exchange.h"

#include <QJsonObject>

namespace velm::devserver {
namespace {

// A default QJsonValue is null, so an empty text is sent as null, not as "".
QJsonValue textOrNull(const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }

}  // namespace

HttpReply ApiError::toReply() const {
    return HttpReply::json(status, QJsonObject{{"code", code},
                                               {"message", message},
                                               {"details", textOrNull(details)},
                                               {"hint", textOrNull(hint)}});
}

HttpReply AuthError::toReply() const {
    // Here "code" is the numeric status, while the REST form above puts its text code there.
    return HttpReply::json(status, QJsonObject{{"code", status}, {"error_code", errorCode}, {"msg", message}});
}

}  // namespace velm::devserver
