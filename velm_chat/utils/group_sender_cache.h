#pragma once

#include <QHash>
#include <QString>

namespace velm::chat {

// Sender display names per group conversation, in memory, one table per thread context.
// No size limit and no expiry: entries stay until replaced or evicted.
class GroupSenderCache {
public:
    using Names = QHash<QString, QString>;  // user id -> display name

    // A copy of the conversation's names; empty when it has none.
    static Names get(const QString& conversationId);
    // Merges the non-empty names.
    static void putAll(const QString& conversationId, const Names& names);
    static void put(const QString& conversationId, const QString& userId, const QString& name);
    // Forgets the user in every conversation (after a profile or name change).
    static void evictUser(const QString& userId);
    // Forgets every name: they are one account's labels (its nicknames among them), and go
    // with its session.
    static void clear();

private:
    struct Data {
        QHash<QString, Names> byConversation;
    };
    static Data& data();
};

}  // namespace velm::chat
