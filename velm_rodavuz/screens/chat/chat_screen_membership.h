#pragma once

#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QHash>
#include <QJsonArray>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ChatScreenState;

// The conversation screen's header and group membership: the title, the member count, the
// slot under the list (composer, "left", "blocked"), the live participant and conversation
// rows of a group, and the names of its members.
class ChatScreenMembership {
public:
    explicit ChatScreenMembership(ChatScreenState& screen) : s_(screen) {}

    bool isGroupChat() const;
    QString title() const;
    QString avatarLetter() const;
    int memberCount() const;
    QString bottomSlot() const;
    QString bottomText() const;
    // The group's id as the re-invite banner and the membership re-check use it.
    QString groupConversationId() const;
    // A one-to-one chat with someone the loaded friendship cache does not hold as a friend
    // (never the notes or the support chat).
    bool needsFriendship() const;
    // The header's call button: a one-to-one chat with a friend (or while the friendship
    // cache is not loaded yet).
    bool callOffered() const;
    // A nickname given or changed on this device: a sender of this chat reads by it now.
    void nicknameChanged(const QString& userId);
    // After a join: the membership as the local group row now has it.
    static QCoro::Task<> recheckLocalMembership(QPointer<ChatScreenState> self);
    // The local participant and admin lists rewritten from the server's, then read again.
    static QCoro::Task<> syncParticipantsFromServer(QPointer<ChatScreenState> self, QString conversationId);

    // Reads the local chat row: a group's own membership, its members and their names,
    // then follows its rows on the server.
    void check();
    void onParticipants(const QJsonArray& rows);
    void onConversation(const QJsonArray& rows);
    // The header's tap: a group's details page.
    void openInfo();

    // The names of the senders (and of members added by a notice) in this window.
    void scheduleGroupSenderHydration(const std::vector<chat::Message>& messages);
    static QCoro::Task<> mergeGroupSenderNames(QPointer<ChatScreenState> self, QStringList ids);
    // Names for people a text mentions (the user too) that no lookup has asked for yet.
    void lookUpMentionedNames(const QStringList& ids);

    bool groupDetected = false;
    bool isGroupMember = true;
    bool membershipChecked = false;
    bool isOtherUserBlocked = false;
    std::optional<chat::Chat> localChat;
    std::optional<int> liveMemberCount;
    QHash<QString, QString> groupSenderNames;
    std::optional<QString> senderHydrationKey;
    QSet<QString> mentionLookups;
    QStringList memberIds;

private:
    void listenForConversationChanges(const QString& conversationId);
    void listenForParticipantChanges(const QString& conversationId);

    ChatScreenState& s_;
    std::shared_ptr<void> participantsSubscription_;
    std::shared_ptr<void> conversationSubscription_;
};

}  // namespace velm::app
