/*
 * Turns stored preference values into texts and lists, and lists back into a value that can be
 * stored. textList() leads: it takes the JSON text from jsonText(), parses it and passes each
 * element through textForm(). An array kept as a string and one kept as a JSON value therefore
 * read the same.
 */
#include "velm_chat/services/data/preference_json.h"
#include "core/json_number.h"

#include "core/ordered_json.h"
#include "velm_chat/database/chat_queries.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::chat::preference_json {

QByteArray jsonText(const std::optional<QJsonValue>& stored) {
    if (!stored) return {};
    if (stored->isString()) return stored->toString().toUtf8();
    if (stored->isObject() || stored->isArray()) return core::compactJson(*stored);
    return {};
}

QString textForm(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble()) {
        const double d = value.toDouble();
        // A whole number is written through its integer form, so 1700000000000 keeps its digits
        // and gets no exponent. 1.5 differs from its truncated 1 and takes the double form, "1.5".
        const auto whole = core::truncatedTo<qint64>(d);
        return whole && double(*whole) == d ? QString::number(*whole) : QString::number(d);
    }
    if (value.isArray() || value.isObject()) return QString::fromUtf8(core::compactJson(value));
    return {};
}

QStringList textList(const std::optional<QJsonValue>& stored) {
    const QByteArray text = jsonText(stored).trimmed();
    if (text.isEmpty()) return {};
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isArray()) return {};
    QStringList out;
    for (const QJsonValue& v : doc.array()) {
        const QString t = textForm(v);
        if (!t.isEmpty()) out << t;
    }
    return out;
}

QJsonValue listValue(const QStringList& ids) { return idListJson(ids); }

}  // namespace velm::chat::preference_json
