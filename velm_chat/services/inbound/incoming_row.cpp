/*
 * Reads single columns out of a server row of JSON and classifies what they hold. Fields takes a
 * whole row: its typed readers go through value(), which keeps each answer for that row, and
 * value() calls lookup(), which first tries the index where this thread last found the key. The
 * free functions apply the same reading rules directly to a plain object, without that cache. The
 * rest maps wire types to stored types, unwraps nested JSON and tests whether a media location
 * lies in the backend's storage.
 */
#include "velm_chat/services/inbound/incoming_row.h"
#include "core/json_number.h"

#include <QCborValue>
#include <QJsonDocument>

#include <limits>
#include <stdexcept>

namespace velm::chat::incoming_row {

namespace {

// In the order of Key.
constexpr std::array<QLatin1StringView, kKeyCount> kKeyNames{
    QLatin1StringView("auth_tag"),
    QLatin1StringView("authTag"),
    QLatin1StringView("content"),
    QLatin1StringView("conversation_id"),
    QLatin1StringView("created_at"),
    QLatin1StringView("edited_at"),
    QLatin1StringView("encrypted_content"),
    QLatin1StringView("encrypted_reply_preview"),
    QLatin1StringView("encryption_epoch"),
    QLatin1StringView("encryption_iv"),
    QLatin1StringView("encryption_metadata"),
    QLatin1StringView("forward_count"),
    QLatin1StringView("forwarded_from"),
    QLatin1StringView("id"),
    QLatin1StringView("is_announcement"),
    QLatin1StringView("is_edited"),
    QLatin1StringView("is_encrypted"),
    QLatin1StringView("is_forwarded"),
    QLatin1StringView("iv"),
    QLatin1StringView("media_duration"),
    QLatin1StringView("media_path"),
    QLatin1StringView("media_size"),
    QLatin1StringView("media_url"),
    QLatin1StringView("message_type"),
    QLatin1StringView("original_filename"),
    QLatin1StringView("reactions"),
    QLatin1StringView("reply_encryption_metadata"),
    QLatin1StringView("reply_to_message_id"),
    QLatin1StringView("sender_id"),
    QLatin1StringView("status"),
    QLatin1StringView("thumbnail_path"),
    QLatin1StringView("type"),
    QLatin1StringView("video_dimensions"),
    QLatin1StringView("waveform_data"),
};

// The names as texts: a lookup by QString compares faster than one by Latin-1.
const QString& keyText(Key key) {
    // Built once on the first call, which C++ guards across threads, and only read afterwards. The
    // cast index works only while Key counts up from 0 in the order of kKeyNames.
    static const auto texts = [] {
        std::array<QString, kKeyCount> t;
        for (size_t k = 0; k < kKeyCount; ++k) t[k] = kKeyNames[k];
        return t;
    }();
    return texts[size_t(key)];
}

// Where each key stood in the last row this thread found it in. Rows from one source share
// their keys, and an object keeps its keys sorted, so a key is most likely at the same
// index in the next row. The key found there is always compared, so a row laid out
// otherwise only costs the plain lookup. A key the last row lacked is looked up plainly.
constexpr qsizetype kNotAt = std::numeric_limits<qsizetype>::max();
// The fill matters: kNotAt fails the bounds test in lookup(), so a new thread's first search for a
// key goes straight to the plain lookup.
constinit thread_local std::array<qsizetype, kKeyCount> lastIndexOf = [] {
    std::array<qsizetype, kKeyCount> none{};
    none.fill(kNotAt);
    return none;
}();

// The names as CBOR texts, to compare with a key in place: reading a key as a QString
// builds one.
const QCborValue& keyValue(Key key) {
    static const auto values = [] {
        std::array<QCborValue, kKeyCount> v;
        for (size_t k = 0; k < kKeyCount; ++k) v[k] = QCborValue(kKeyNames[k]);
        return v;
    }();
    return values[size_t(key)];
}

// An absent key and a JSON null both give nullopt, while an empty string stays a text. Another
// type throws and names the key: the number 5 under "content" gives "content" is not a text.
std::optional<QString> textOf(const QJsonValue& v, QAnyStringView key) {
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isString()) throw std::runtime_error(("\"" + key.toString() + "\" is not a text").toStdString());
    return v.toString();
}

std::optional<qint64> integerOf(const QJsonValue& v) { return core::jsonInteger(v); }

}  // namespace

QLatin1StringView keyName(Key key) { return kKeyNames[size_t(key)]; }

Fields::Fields(const QJsonObject& row) : row_(row), keys_(QCborMap::fromJsonObject(row)) {}

QJsonValue Fields::lookup(Key key) const {
    // keys_ holds the row's own pairs (no copy), so they stand at the row's indices.
    qsizetype& guess = lastIndexOf[size_t(key)];
    // The size test must come first, as it keeps the iterator inside a shorter row and rejects
    // kNotAt. If "id" was last at 13 and a new key now sorts before it, the comparison at 13
    // fails, the search below finds "id" at 14, and 14 becomes the next guess.
    if (guess < row_.size() && (keys_.constBegin() + guess).key().compare(keyValue(key)) == 0) {
        return (row_.constBegin() + guess).value();
    }
    const QJsonObject::const_iterator found = row_.constFind(keyText(key));
    if (found == row_.constEnd()) {
        guess = kNotAt;
        return QJsonValue(QJsonValue::Undefined);
    }
    guess = found - row_.constBegin();
    return found.value();
}

// A missing key is stored as Undefined, which still fills the slot, so it is searched for once per
// Fields too. Since this const method writes the cache, one Fields must not be read by two threads
// at once.
const QJsonValue& Fields::value(Key key) const {
    std::optional<QJsonValue>& slot = values_[size_t(key)];
    if (!slot) slot = lookup(key);
    return *slot;
}

std::optional<QString> Fields::text(Key key) const { return textOf(value(key), keyName(key)); }

std::optional<qint64> Fields::integer(Key key) const { return integerOf(value(key)); }

// A value that is not a string is passed over instead of throwing as text() does: a null "type"
// beside "message_type": "image" gives "image". An empty string counts as found.
QString Fields::wireType() const {
    for (const Key key : {Key::type, Key::messageType}) {
        const QJsonValue& v = value(key);
        if (v.isString()) return v.toString();
    }
    return QStringLiteral("text");
}

// The URL wins over the path. An empty "media_url" is still a string, so it is returned and
// "media_path" is not consulted.
std::optional<QString> Fields::mediaLocation() const {
    for (const Key key : {Key::mediaUrl, Key::mediaPath}) {
        const QJsonValue& v = value(key);
        if (v.isString()) return v.toString();
    }
    return std::nullopt;
}

// Keep the key order and the fallback equal to Fields::wireType(), or one row could get two types.
QString wireType(const QJsonObject& row) {
    for (const char* key : {"type", "message_type"}) {
        const QJsonValue v = row.value(QLatin1String(key));
        if (v.isString()) return v.toString();
    }
    return QStringLiteral("text");
}

// The comparison is case-sensitive, and an unknown name falls back to text, so "Image" is stored
// as text.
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

// Takes the wire name, not the stored type, hence both "voice" and "audio". "gif" and "contact"
// answer false although storedType() knows them.
bool isMediaWireType(const QString& wire) {
    return wire == u"voice" || wire == u"audio" || wire == u"image" || wire == u"video" || wire == u"document" ||
           wire == u"sticker";
}

// Accepts an object or a string holding one. Blank text, malformed JSON and other JSON such as [1]
// give nullopt without throwing.
std::optional<QJsonObject> objectOrJsonText(const QJsonValue& value) {
    if (value.isObject()) return value.toObject();
    if (!value.isString() || value.toString().trimmed().isEmpty()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(value.toString().toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

std::optional<QString> text(const QJsonObject& row, const QString& key) { return textOf(row.value(key), key); }

std::optional<qint64> integer(const QJsonObject& row, const QString& key) { return integerOf(row.value(key)); }

std::optional<QString> mediaLocation(const QJsonObject& row) {
    for (const char* key : {"media_url", "media_path"}) {
        const QJsonValue v = row.value(QLatin1String(key));
        if (v.isString()) return v.toString();
    }
    return std::nullopt;
}

// True only for an absolute http or https URL with the backend's scheme, host and port, no user
// info, and a path below the backend's object storage.
bool isBackendStorageUrl(const QString& location, const QUrl& backend) {
    const QUrl url(location, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || !backend.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != u"https" && scheme != u"http") return false;
    // The scheme's default port stands in for an absent one, so an https URL with :443 matches a
    // backend written without a port.
    if (url.scheme().toLower() != backend.scheme().toLower() || url.host().toLower() != backend.host().toLower() ||
        url.port(scheme == u"https" ? 443 : 80) != backend.port(scheme == u"https" ? 443 : 80)) {
        return false;
    }
    if (!url.userInfo().isEmpty()) return false;
    // Decoded before the checks, so that "%2e%2e" is seen as ".." by the segment loop.
    const QString path = url.path(QUrl::FullyDecoded);
    // Dropping the final slash avoids a double one: base "/api/" requires
    // "/api/storage/v1/object/".
    const QString base = backend.path().endsWith(u'/') ? backend.path().chopped(1) : backend.path();
    if (!path.startsWith(base + QStringLiteral("/storage/v1/object/"))) return false;
    // A dot segment could resolve to a path outside the prefix just matched.
    for (const QString& segment : path.split(u'/')) {
        if (segment == u"." || segment == u"..") return false;
    }
    return true;
}

}  // namespace velm::chat::incoming_row
