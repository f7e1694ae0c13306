#pragma once

#include "velm_chat/models/chat_selection.h"
#include "velm_chat/models/clear_filter.h"

#include <QString>

#include <optional>

namespace velm::chat {

struct MessageRetentionRow;

// The stored JSON columns of an auto-delete rule, read the one way the sweep and the
// screens share. Both throw std::runtime_error on a text that does not decode, so that a
// damaged rule removes nothing and shows as failed.
namespace retention_rule_json {

// The rule's categories; every category when the column is null.
ClearFilter filterOf(const MessageRetentionRow& rule);
// The chats a global rule covers; every chat when the column is null.
ChatSelection scopeOf(const std::optional<QString>& chatScopeJson);

}  // namespace retention_rule_json

}  // namespace velm::chat
