#include "velm_rodavuz/screens/chat/bubbles/contact_card.h"

#include "platform/private_files.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/services/handed_off_files.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <sys/stat.h>
#include <unistd.h>

namespace velm::app {

namespace {
bool isJsonScalar(const QString& text) {
    QJsonParseError error;
    const QJsonDocument wrapped = QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + QByteArray("]"), &error);
    if (error.error != QJsonParseError::NoError || !wrapped.isArray() || wrapped.array().size() != 1) return false;
    const QJsonValue only = wrapped.array().first();
    return !only.isObject() && !only.isArray();
}
}  // namespace

std::optional<ContactCardPayload> ContactCardPayload::tryDecode(const std::optional<QString>& content) {
    if (!content || content->trimmed().isEmpty()) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(content->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        // The document parser takes only an object or an array at the top: a lone number,
        // text or literal is valid JSON that is no card, and says nothing.
        if (isJsonScalar(*content)) return std::nullopt;
        Logger::warning(QStringLiteral("ContactCardPayload.tryDecode failed: ") + error.errorString());
        return std::nullopt;
    }
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue name = o.value(QStringLiteral("name"));
    if (!name.isUndefined() && !name.isNull() && !name.isString()) {
        Logger::warning(QStringLiteral("ContactCardPayload.tryDecode failed: \"name\" is not a string"));
        return std::nullopt;
    }
    const QJsonValue phones = o.value(QStringLiteral("phones"));
    if (!phones.isArray()) return std::nullopt;
    ContactCardPayload card;
    card.name = name.toString().trimmed();
    for (const QJsonValue& p : phones.toArray()) {
        const QString phone = p.toString().trimmed();
        if (!phone.isEmpty()) card.phones << phone;
    }
    if (card.name.isEmpty() && card.phones.isEmpty()) return std::nullopt;
    return card;
}

namespace {
// Remote text: a CR could end a line for some readers, other control characters have no
// place in a card.
QString vcardEscaped(const QString& value) {
    QString v;
    v.reserve(value.size());
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (u == '\\') v += QStringLiteral("\\\\");
        else if (u == ',') v += QStringLiteral("\\,");
        else if (u == ';') v += QStringLiteral("\\;");
        else if (u == '\n') v += QStringLiteral("\\n");
        else if (u == '\r') v += QStringLiteral("\\r");
        else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0)) continue;
        else v += c;
    }
    return v;
}

// A folder of this user's alone: made at 0700, refused when it is a link or someone else's.
std::optional<QString> privateCardFolder() {
    const QString folder = HandedOffFiles::folderIn(chat::MediaPathResolver::cachePath());
    if (folder.isEmpty()) return std::nullopt;
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0)
        return std::nullopt;
    return folder;
}
}  // namespace

QString contactVCard(const ContactCardPayload& card) {
    QStringList lines{QStringLiteral("BEGIN:VCARD"), QStringLiteral("VERSION:3.0"),
                      QStringLiteral("FN:") + vcardEscaped(card.name), QStringLiteral("N:") + vcardEscaped(card.name) + ";;;;"};
    for (const QString& phone : card.phones)
        if (const QString tel = vcardEscaped(phone); !tel.isEmpty()) lines << QStringLiteral("TEL:") + tel;
    lines << QStringLiteral("END:VCARD");
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString contactVCardFileName(const ContactCardPayload& card) {
    // Per UTF-16 code unit: a character outside the BMP is two of them, so two "_".
    QString base;
    base.reserve(card.name.size());
    for (const QChar c : card.name) {
        const char16_t u = c.unicode();
        const bool kept = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        base += kept ? c : QLatin1Char('_');
    }
    return (base.isEmpty() ? QStringLiteral("contact") : base) + QStringLiteral(".vcf");
}

std::optional<QString> writeContactVCard(const ContactCardPayload& card) {
    const std::optional<QString> folder = privateCardFolder();
    if (!folder) return std::nullopt;
    const QString path = QDir(*folder).filePath(contactVCardFileName(card));
    // Written beside and renamed over: a reader never sees half a card. The writer keeps the
    // mode of the file it replaces, made 0600 first.
    if (!platform::ensurePrivateFile(path)) return std::nullopt;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contactVCard(card).toUtf8()) < 0 || !file.commit())
        return std::nullopt;
    return path;
}

void openAddToContacts(const ContactCardPayload& card, SnackBarHost* snackBars, const LinkLauncher& launch) {
    const std::optional<QString> path = writeContactVCard(card);
    if (!path) {
        Logger::error(QStringLiteral("openAddToContactsSheet failed: the card could not be written"));
        if (snackBars) snackBars->show(QStringLiteral("Could not open Contacts app"), 4000, SnackTone::Error);
        return;
    }
    // The contacts program reads the card once it has started: it stays a while, then goes.
    if (launch && launch(QUrl::fromLocalFile(*path))) {
        HandedOffFiles::removeLater(*path);
    } else {
        QFile::remove(*path);
        if (snackBars) snackBars->show(QStringLiteral("Could not open Contacts: no application opens contact cards"), 4000,
                                       SnackTone::Error);
    }
}

std::optional<VelmUserRef> tryParseVelmUserShare(const QString& text) {
    // "\z", not "$": "$" would also take the text with a line feed after it.
    static const QRegularExpression share(QStringLiteral("^velm user: (.+) \\(@([A-Za-z0-9_]+)\\)\\z"));
    const QRegularExpressionMatch m = share.match(text);
    if (!m.hasMatch()) return std::nullopt;
    return VelmUserRef{m.captured(1).trimmed(), m.captured(2)};
}

}  // namespace velm::app
