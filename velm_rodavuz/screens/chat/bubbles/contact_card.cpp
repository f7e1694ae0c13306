#include "velm_rodavuz/screens/chat/bubbles/contact_card.h"

#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace velm::app {

std::optional<ContactCardPayload> ContactCardPayload::tryDecode(const std::optional<QString>& content) {
    if (!content || content->trimmed().isEmpty()) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(content->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        Logger::warning(QStringLiteral("ContactCardPayload.tryDecode failed: ") + error.errorString());
        return std::nullopt;
    }
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue phones = o.value(QStringLiteral("phones"));
    if (!phones.isArray()) return std::nullopt;
    ContactCardPayload card;
    card.name = o.value(QStringLiteral("name")).toString().trimmed();
    for (const QJsonValue& p : phones.toArray()) {
        const QString phone = p.toString().trimmed();
        if (!phone.isEmpty()) card.phones << phone;
    }
    if (card.name.isEmpty() && card.phones.isEmpty()) return std::nullopt;
    return card;
}

namespace {
QString vcardEscaped(QString v) {
    v.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    v.replace(QLatin1Char(','), QStringLiteral("\\,"));
    v.replace(QLatin1Char(';'), QStringLiteral("\\;"));
    v.replace(QStringLiteral("\r\n"), QStringLiteral("\\n"));
    v.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    v.replace(QLatin1Char('\r'), QStringLiteral("\\n"));
    return v;
}
}  // namespace

QString contactVCard(const ContactCardPayload& card) {
    QStringList lines{QStringLiteral("BEGIN:VCARD"), QStringLiteral("VERSION:3.0"),
                      QStringLiteral("FN:") + vcardEscaped(card.name), QStringLiteral("N:") + vcardEscaped(card.name) + ";;;;"};
    for (const QString& phone : card.phones) lines << QStringLiteral("TEL:") + vcardEscaped(phone);
    lines << QStringLiteral("END:VCARD");
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

QString contactVCardFileName(const ContactCardPayload& card) {
    static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9_-]"));
    QString base = card.name;
    base.replace(other, QStringLiteral("_"));
    return (base.isEmpty() ? QStringLiteral("contact") : base) + QStringLiteral(".vcf");
}

void openAddToContacts(const ContactCardPayload& card, SnackBarHost* snackBars, const LinkLauncher& launch) {
    const QString path = QDir(QDir::tempPath()).filePath(contactVCardFileName(card));
    QFile file(path);
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                         file.write(contactVCard(card).toUtf8()) >= 0 && file.flush();
    file.close();
    if (!written) {
        if (snackBars) snackBars->show(QStringLiteral("Could not open Contacts app"), 4000, SnackTone::Error);
        return;
    }
    if (!launch || !launch(QUrl::fromLocalFile(path))) {
        if (snackBars) snackBars->show(QStringLiteral("Could not open Contacts: no application opens contact cards"), 4000,
                                       SnackTone::Error);
    }
}

std::optional<VelmUserRef> tryParseVelmUserShare(const QString& text) {
    static const QRegularExpression share(QStringLiteral("^velm user: (.+) \\(@([A-Za-z0-9_]+)\\)$"));
    const QRegularExpressionMatch m = share.match(text);
    if (!m.hasMatch()) return std::nullopt;
    return VelmUserRef{m.captured(1), m.captured(2)};
}

}  // namespace velm::app
