#include "velm_chat/services/inbound/incoming_row.h"

#include <QJsonDocument>

#include <stdexcept>

namespace velm::chat::incoming_row {

QString wireType(const QJsonObject& row) {
    for (const char* key : {"type", "message_type"}) {
        const QJsonValue v = row.value(QLatin1String(key));
        if (v.isString()) return v.toString();
    }
    return QStringLiteral("text");
}

MessageType storedType(const QString& wire) {
    if (wire == u"system") return MessageType::system;
    if (wire == u"voice" || wire == u"audio") return MessageType::voice;
    if (wire == u"image") return MessageType::image;
    if (wire == u"video") return MessageType::video;
    if (wire == u"document") return MessageType::document;
    if (wire == u"sticker") return MessageType::sticker;
    if (wire == u"gif") return MessageType::gif;
    if (wire == u"contact") return MessageType::contact;
    return MessageType::text;
}

bool isMediaWireType(const QString& wire) {
    return wire == u"voice" || wire == u"audio" || wire == u"image" || wire == u"video" || wire == u"document" ||
           wire == u"sticker";
}

std::optional<QJsonObject> objectOrJsonText(const QJsonValue& value) {
    if (value.isObject()) return value.toObject();
    if (!value.isString() || value.toString().trimmed().isEmpty()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(value.toString().toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

std::optional<QString> text(const QJsonObject& row, const QString& key) {
    const QJsonValue v = row.value(key);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isString()) throw std::runtime_error(("\"" + key + "\" is not a text").toStdString());
    return v.toString();
}

std::optional<qint64> integer(const QJsonObject& row, const QString& key) {
    const QJsonValue v = row.value(key);
    if (!v.isDouble()) return std::nullopt;
    return qint64(v.toDouble());
}

std::optional<QString> mediaLocation(const QJsonObject& row) {
    for (const char* key : {"media_url", "media_path"}) {
        const QJsonValue v = row.value(QLatin1String(key));
        if (v.isString()) return v.toString();
    }
    return std::nullopt;
}

bool isBackendStorageUrl(const QString& location, const QUrl& backend) {
    const QUrl url(location, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || !backend.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != u"https" && scheme != u"http") return false;
    if (url.scheme().toLower() != backend.scheme().toLower() || url.host().toLower() != backend.host().toLower() ||
        url.port(scheme == u"https" ? 443 : 80) != backend.port(scheme == u"https" ? 443 : 80)) {
        return false;
    }
    if (!url.userInfo().isEmpty()) return false;
    const QString path = url.path(QUrl::FullyDecoded);
    const QString base = backend.path().endsWith(u'/') ? backend.path().chopped(1) : backend.path();
    if (!path.startsWith(base + QStringLiteral("/storage/v1/object/"))) return false;
    for (const QString& segment : path.split(u'/')) {
        if (segment == u"." || segment == u"..") return false;
    }
    return true;
}

}  // namespace velm::chat::incoming_row
