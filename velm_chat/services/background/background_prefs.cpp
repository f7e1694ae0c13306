/*
 * Reads and edits preference entries that hold JSON arrays of texts. Both operations hand a
 * callback to the store's update, and whatever is stored is first turned into a plain list.
 */
#include "velm_chat/services/background/background_prefs.h"

#include "platform/preferences.h"

#include <QJsonArray>
#include <QJsonValue>

namespace velm::chat::background_prefs {

namespace {

// A missing or non-array entry reads as empty. Items that are not strings are dropped, so the next
// append also removes them from the store.
QStringList textsOf(const std::optional<QJsonValue>& value) {
    QStringList texts;
    if (!value || !value->isArray()) return texts;
    for (const QJsonValue& item : value->toArray()) {
        if (item.isString()) texts << item.toString();
    }
    return texts;
}

}  // namespace

QStringList list(const QString& key) {
    return textsOf(platform::Preferences::instance().update(key, [](const std::optional<QJsonValue>& v) { return v; }));
}

qsizetype append(const QString& key, const QString& value, bool unique, qsizetype max) {
    qsizetype size = 0;
    platform::Preferences::instance().update(key, [&](const std::optional<QJsonValue>& stored) {
        QStringList texts = textsOf(stored);
        if (!(unique && texts.contains(value))) texts << value;
        // With max 3, a fourth text gives mid(1), which drops the oldest.
        if (max > 0 && texts.size() > max) texts = texts.mid(texts.size() - max);
        size = texts.size();
        return std::optional<QJsonValue>(QJsonArray::fromStringList(texts));
    });
    return size;
}

}  // namespace velm::chat::background_prefs
