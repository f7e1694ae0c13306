/*
 * Decides which chats a rule touches, from a mode and a list of ids, and converts that choice to
 * and from JSON. The constructor collapses repeated ids, so the membership test, the target list
 * and the JSON output work on a list without duplicates. Reading JSON ends in the same
 * constructor, so a stored list with repeats comes out collapsed too.
 */
#include "velm_chat/models/chat_selection.h"

#include "core/ordered_json.h"

#include <QJsonArray>
#include <QJsonObject>

namespace velm::chat {

namespace {
QStringList distinct(QStringList ids) {
    ids.removeDuplicates();
    return ids;
}
}  // namespace

const EnumNames<ChatSelectionMode>& chatSelectionModeNames() {
    // The names must stand in the declaration order of the enumeration, because EnumNames finds a
    // name by the value's number.
    static const EnumNames<ChatSelectionMode> names(
        QStringLiteral("ChatSelectionMode"),
        {QStringLiteral("all"), QStringLiteral("only"), QStringLiteral("allExcept")});
    return names;
}

ChatSelection::ChatSelection(ChatSelectionMode mode, const QStringList& chatIds)
    : mode_(mode), chatIds_(distinct(chatIds)) {}

bool ChatSelection::includes(const QString& chatId) const {
    switch (mode_) {
        case ChatSelectionMode::all:
            return true;
        case ChatSelectionMode::only:
            return chatIds_.contains(chatId);
        case ChatSelectionMode::allExcept:
            return !chatIds_.contains(chatId);
    }
    return false;
}

QStringList ChatSelection::resolveTargets(const QStringList& allChatIds) const {
    if (mode_ == ChatSelectionMode::only) return chatIds_;
    QStringList out;
    // With known ids a, b, a and mode allExcept holding b, the repeat collapses first and the
    // result is just a.
    for (const QString& id : distinct(allChatIds)) {
        if (includes(id)) out.append(id);
    }
    return out;
}

core::OrderedJsonObject ChatSelection::toJson() const {
    core::OrderedJsonObject json;
    json.insert(QStringLiteral("mode"), chatSelectionModeNames().name(mode_));
    json.insert(QStringLiteral("chatIds"), QJsonArray::fromStringList(chatIds_));
    return json;
}

std::optional<ChatSelection> ChatSelection::fromJson(const QJsonObject& json) {
    const QJsonValue rawMode = json.value(QStringLiteral("mode"));
    if (!rawMode.isString()) return std::nullopt;
    const auto mode = chatSelectionModeNames().fromName(rawMode.toString());
    if (!mode) return std::nullopt;

    const QJsonValue rawIds = json.value(QStringLiteral("chatIds"));
    QStringList ids;
    // A missing or null list reads as empty: mode only then covers no chat, and allExcept covers
    // every chat.
    if (!rawIds.isUndefined() && !rawIds.isNull()) {
        if (!rawIds.isArray()) return std::nullopt;
        for (const QJsonValue& item : rawIds.toArray()) {
            if (!item.isString()) return std::nullopt;
            ids.append(item.toString());
        }
    }
    return ChatSelection(*mode, ids);
}

}  // namespace velm::chat
