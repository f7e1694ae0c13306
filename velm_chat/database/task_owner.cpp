/*
 * Writes and reads the account tag in a transfer task's metadata text. Uploads carry it as
 * "_owner" beside their own keys, downloads as "owner" in a small object built here, and one
 * reader accepts both. Metadata that cannot be parsed gives no owner and an unknown epoch rather
 * than an error.
 */
#include "velm_chat/database/task_owner.h"

#include "core/ordered_json.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/models/transfer_task.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <cmath>

namespace velm::chat::TaskOwner {

namespace {
// A value in its plain text form: maps as {key: value, ...}, lists as [a, b], text unquoted.
QString plainText(const QJsonValue& v) {
    // Recursion turns {"a":[1,"x"],"b":null} into {a: [1, x], b: null}. Text is not quoted or
    // escaped, so the result cannot be parsed back reliably.
    switch (v.type()) {
    case QJsonValue::Object: {
        QStringList parts;
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) parts << it.key() + QStringLiteral(": ") + plainText(it.value());
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    case QJsonValue::Array: {
        QStringList parts;
        for (const QJsonValue& item : v.toArray()) parts << plainText(item);
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return QString::fromUtf8(core::compactJson(v));
    default:
        return QStringLiteral("null");
    }
}

std::optional<QJsonObject> metaObject(const TransferTask& task) {
    // Empty text, malformed JSON and a top-level array all count as no metadata.
    if (task.metaData.isEmpty()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(task.metaData.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}
}  // namespace

core::OrderedJsonObject tagUploadMetaData(const core::OrderedJsonObject& metaData, const AccountId& account) {
    core::OrderedJsonObject tagged = metaData;
    tagged.insert(QStringLiteral("_owner"), account.owner());
    return tagged;
}

QString encodeDownloadMetaData(const QJsonObject& encryptionMetadata, const AccountId& account,
                               std::optional<qint64> epoch, bool epochKnown) {
    core::OrderedJsonObject meta{{QStringLiteral("v"), 2},
                                 {QStringLiteral("owner"), account.owner()},
                                 {QStringLiteral("enc"), plainText(encryptionMetadata)}};
    // An epoch passed with epochKnown false is dropped. Known without a value writes only the
    // flag, which downloadEpochOf() reads back as known but absent.
    if (epochKnown) {
        meta.insert(QStringLiteral("epochKnown"), true);
        if (epoch) meta.insert(QStringLiteral("epoch"), *epoch);
    }
    return meta.toJsonString();
}

std::optional<AccountId> of(const TransferTask& task) {
    const auto meta = metaObject(task);
    if (!meta) return std::nullopt;
    QJsonValue owner = meta->value(QStringLiteral("owner"));
    // Only a missing or null "owner" falls back to "_owner"; a number there, for example, ends
    // with no owner.
    if (owner.isUndefined() || owner.isNull()) owner = meta->value(QStringLiteral("_owner"));
    if (!owner.isString()) return std::nullopt;
    return AccountId::tryFrom(owner.toString());
}

DownloadEpoch downloadEpochOf(const TransferTask& task) {
    const auto meta = metaObject(task);
    if (!meta) return {};
    const QJsonValue known = meta->value(QStringLiteral("epochKnown"));
    if (!known.isBool() || !known.toBool()) return {};
    const QJsonValue epoch = meta->value(QStringLiteral("epoch"));
    // Known with no epoch is a different answer from unknown, which the plain {} returns stand
    // for.
    if (epoch.isUndefined() || epoch.isNull()) return {std::nullopt, true};
    if (!epoch.isDouble()) return {};
    const double truncated = std::trunc(epoch.toDouble());
    // Outside the 64-bit range there is no epoch to give.
    if (!(std::fabs(truncated) < 9.2e18)) return {};
    // The limit above keeps this cast in range. toInteger() keeps large whole numbers that a
    // double would round, and uses the truncated value for a fraction: 7.9 gives 7.
    return {epoch.toInteger(qint64(truncated)), true};
}

}  // namespace velm::chat::TaskOwner
