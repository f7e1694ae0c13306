#pragma once

#include "velm_chat/models/enum_names.h"

#include <QStringList>

#include <optional>

class QJsonObject;

namespace velm::core {
class OrderedJsonObject;
}

namespace velm::chat {

enum class ChatSelectionMode { all, only, allExcept };

const EnumNames<ChatSelectionMode>& chatSelectionModeNames();

// Which chats a clear-chat or retention rule applies to. The ids keep insertion order
// (duplicates collapse).
class ChatSelection {
public:
    ChatSelection(ChatSelectionMode mode, const QStringList& chatIds);

    ChatSelectionMode mode() const { return mode_; }
    const QStringList& chatIds() const { return chatIds_; }

    bool includes(const QString& chatId) const;
    // The chats the rule covers among every known chat id; mode only keeps its ids even
    // when they are not known.
    QStringList resolveTargets(const QStringList& allChatIds) const;

    // {"mode": name, "chatIds": [ids in the set's order]}
    core::OrderedJsonObject toJson() const;
    // None when "mode" is not a mode name or "chatIds" is not a list of texts.
    static std::optional<ChatSelection> fromJson(const QJsonObject& json);

private:
    ChatSelectionMode mode_;
    QStringList chatIds_;
};

}  // namespace velm::chat
