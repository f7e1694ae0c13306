#include "velm_chat/services/data/conversation_resolution.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_queries.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/column_fit.h"
#include "velm_chat/database/direct_chat_merge.h"
#include "velm_chat/services/data/conversation_members.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::chat {

namespace {

const QString kUnknown = QStringLiteral("unknown");

QString prefix(const QString& id) { return QStringLiteral("[CHAT_ENSURE] conv=") + id; }

bool isPlaceholderPeer(const std::optional<QString>& peer) {
    return !peer || peer->trimmed().isEmpty() || *peer == kUnknown;
}

ChatsCompanion commonRow(const QString& id, const QString& type, const QString& participantIds) {
    auto row = ChatsCompanion::insert(id, type, participantIds, QStringLiteral("{}"), QStringLiteral("[]"),
                                      QStringLiteral("{}"));
    const core::DateTime now = core::DateTime::now();
    row.unreadCount = 0;
    row.isPinned = false;
    row.isArchived = false;
    row.isMuted = false;
    row.typingIndicatorsEnabled = true;
    row.readReceiptsEnabled = true;
    row.createdAt = now;
    row.updatedAt = now;
    row.isPublic = false;
    row.maxParticipants = 256;
    return row;
}

std::optional<QString> serverAvatar(const std::optional<QJsonObject>& conversation) {
    const QJsonValue avatar = conversation ? conversation->value(QStringLiteral("avatar_url")) : QJsonValue();
    if (!avatar.isString() || avatar.toString().trimmed().isEmpty()) return std::nullopt;
    return avatar.toString().trimmed();
}

bool isEmptyIdList(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).array().isEmpty(); }

// What resolution still does to an existing row before answering it.
enum class ExistingRowStep { none, refreshGroupMembers, healPlaceholderPeer, verifyRecordedPeer };

ExistingRowStep existingRowStep(const Chat& chat, const QString& me, const std::optional<QString>& senderId) {
    if (chat.type == QStringLiteral("group") && isEmptyIdList(chat.participantIds)) {
        return ExistingRowStep::refreshGroupMembers;
    }
    if (chat.type == QStringLiteral("direct") && senderId && *senderId != me) {
        if (isPlaceholderPeer(chat.participantId)) return ExistingRowStep::healPlaceholderPeer;
        if (*chat.participantId != *senderId) return ExistingRowStep::verifyRecordedPeer;
    }
    return ExistingRowStep::none;
}

void logHitExisting(const QString& id, const QString& type) {
    if (Logger::debugEnabled()) Logger::debug(prefix(id) + QStringLiteral(" hit_existing type=") + type);
}

Chat readBack(ChatDatabase& db, const QString& id) {
    auto stored = db.getChatById(id);
    if (!stored) throw std::runtime_error("the chat " + id.toStdString() + " could not be read back");
    return *stored;
}

}  // namespace

PlaceholderChatRejected::PlaceholderChatRejected(QString conversationId, QString reason)
    : conversationId_(std::move(conversationId)), reason_(std::move(reason)), text_(toString().toStdString()) {}

QString PlaceholderChatRejected::toString() const {
    return QStringLiteral("PlaceholderChatRejected(") + conversationId_ + QStringLiteral("): ") + reason_;
}

ChatsCompanion groupChatRow(const QString& id, const QString& name, const std::optional<QString>& avatarUrl,
                            const QStringList& memberIds) {
    auto row = commonRow(id, QStringLiteral("group"), idListJson(memberIds));
    row.name = fitToColumn(Chat::schema(), "name", name);
    if (avatarUrl) row.avatarUrl = *avatarUrl;
    row.participantId = Value<QString>::null();
    return row;
}

ChatsCompanion directChatRow(const QString& id, const QString& peer) {
    auto row = commonRow(id, QStringLiteral("direct"), peer == kUnknown ? QStringLiteral("[]") : idListJson({peer}));
    row.participantId = peer;
    return row;
}

DatabaseService& ConversationResolution::service() { return static_cast<DatabaseService&>(*this); }

QString ConversationResolution::resolveDirectPeerUserId(const QStringList& members, const QString& me,
                                                        const std::optional<QString>& senderId) {
    if (members.size() != 2) return senderId ? *senderId : kUnknown;
    if (members.contains(me)) {
        for (const QString& m : members) {
            if (m != me) return m;
        }
        throw std::runtime_error("a direct conversation of the user with himself");
    }
    if (senderId && members.contains(*senderId)) {
        for (const QString& m : members) {
            if (m != *senderId) return m;
        }
    }
    return members.first();
}

Chat ConversationResolution::createAndReadBack(ChatDatabase& db, const ChatsCompanion& row) {
    // Another resolution of the same conversation (the next message of a burst) may have
    // made the row while this one waited on the server: writing it again would zero the
    // unread count the first message added and drop the user's marks.
    if (auto made = db.getChatById(*row.id.value())) return *made;
    return readBack(db, db.createChat(row));
}

QCoro::Task<Chat> ConversationResolution::createDirectRow(QString conversationId, QString peer, QString me,
                                                          std::optional<QString> senderId) {
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    auto claiming = claimDirectPeer(conversationId, peer, me, senderId);
    const QString into = co_await std::move(claiming);
    ChatDatabase& db = ChatSession::dbOf(session);
    if (into != conversationId) co_return readBack(db, into);
    co_return createAndReadBack(db, directChatRow(conversationId, peer));
}

QCoro::Task<QString> ConversationResolution::claimDirectPeer(QString conversationId, QString peer, QString me,
                                                             std::optional<QString> senderId) {
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    if (!isDirectPeer(peer)) co_return conversationId;
    const std::optional<Chat> other = session->db().getDirectChatWithUser(peer);
    if (!other || other->id == conversationId) co_return conversationId;
    // Two conversations for one peer: the one the server names for the pair is kept, on
    // every device alike.
    Logger::info(prefix(conversationId) + QStringLiteral(" peer ") + peer + QStringLiteral(" has the chat ") + other->id +
                 QStringLiteral(": asking the server for the pair's conversation"));
    auto naming = getOrCreateSupabaseConversation(peer);
    const QString kept = co_await std::move(naming);
    ChatSession::dbOf(session).keepDirectChat(directChatRow(kept, peer));
    if (kept == conversationId) co_return kept;
    // Another conversation of the pair: its messages join the pair's chat, once the server
    // shows that it is the pair's and the sender one of the two.
    ChatSession::requireStillCurrent(session);
    // current-session: the account was checked just above, with no wait since
    auto reading = conversation_members::loadActiveParticipantUserIds(conversationId);
    const QStringList members = co_await std::move(reading);
    ChatSession::requireStillCurrent(session);
    const bool pair = members.size() == 2 && members.contains(me) && members.contains(peer) &&
                      (!senderId || members.contains(*senderId));
    if (!pair) {
        Logger::warning(prefix(conversationId) + QStringLiteral(" refused as a direct chat with ") + peer +
                        QStringLiteral(": its members are not the pair of the conversation ") + kept);
        throw DirectChatRefused("the conversation " + conversationId.toStdString() + " is not a direct conversation of " +
                                peer.toStdString() + " (that is " + kept.toStdString() + ")");
    }
    Logger::info(prefix(conversationId) + QStringLiteral(" is another conversation of the pair with ") + peer +
                 QStringLiteral(": its messages join the chat ") + kept);
    co_return kept;
}

QCoro::Task<std::optional<Chat>> ConversationResolution::verifyRecordedPeer(Chat chat, QString me) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    QStringList members;
    try {
        auto pending = conversation_members::loadActiveParticipantUserIds(chat.id);
        members = co_await std::move(pending);
    } catch (...) {
        Logger::warning(prefix(chat.id) + QStringLiteral(" peer check failed, keeping ") +
                        chat.participantId.value_or(QString()) + QStringLiteral(": ") + core::currentExceptionText());
        co_return std::nullopt;
    }
    if (members.size() != 2 || !members.contains(me) || members.contains(*chat.participantId)) co_return std::nullopt;
    ChatSession::requireStillCurrent(session);
    const QString serverPeer = resolveDirectPeerUserId(members, me, std::nullopt);
    auto claiming = claimDirectPeer(chat.id, serverPeer, me, std::nullopt);
    const QString into = co_await std::move(claiming);
    ChatSession::requireStillCurrent(session);
    // With the pair's chat elsewhere this row merges into it.
    service().updateChatParticipant(chat.id, serverPeer);
    auto hydrating = service().hydrateUserProfileFromServer(serverPeer);
    co_await std::move(hydrating);
    Logger::info(prefix(chat.id) + QStringLiteral(" healed DM participantId (") + *chat.participantId +
                 QStringLiteral(" → ") + serverPeer + QStringLiteral(")"));
    co_return readBack(ChatSession::dbOf(session), into);
}

QCoro::Task<Chat> ConversationResolution::getOrCreateChatForConversation(QString conversationId, QString myUserId,
                                                                         std::optional<QString> senderId,
                                                                         bool forbidPlaceholderDirect) {
    const QString& id = conversationId;
    const QString& me = myUserId;
    // Every step after a wait writes into the account the resolution began under, or none.
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    if (auto existing = session->db().getChatById(id)) {
        // Only a step that waited can have seen the row change since it was read.
        bool waited = false;
        const ExistingRowStep step = existingRowStep(*existing, me, senderId);
        if (step == ExistingRowStep::refreshGroupMembers) {
            waited = true;
            try {
                auto pending = conversation_members::loadActiveParticipantUserIds(id);
                const QStringList members = co_await std::move(pending);
                if (!members.isEmpty()) {
                    ChatDatabase& db = ChatSession::dbOf(session);
                    db.updateGroupParticipantIds(id, members);
                    Logger::debug(prefix(id) + QStringLiteral(" refreshed empty group member list (") +
                                  QString::number(members.size()) + QStringLiteral(")"));
                    if (auto refreshed = db.getChatById(id)) co_return *refreshed;
                }
            } catch (const NoChatSession&) {
                throw;
            } catch (...) {
            }
        } else if (step == ExistingRowStep::healPlaceholderPeer) {
            const QString old = existing->participantId.value_or(QStringLiteral("null"));
            auto claiming = claimDirectPeer(id, *senderId, me, senderId);
            const QString into = co_await std::move(claiming);
            session->requireCurrent();
            // With the pair's chat elsewhere this row merges into it.
            service().updateChatParticipant(id, *senderId);
            auto hydrating = service().hydrateUserProfileFromServer(*senderId);
            co_await std::move(hydrating);
            session->requireCurrent();
            Logger::info(prefix(id) + QStringLiteral(" healed DM participantId (") + old + QStringLiteral(" → ") +
                         *senderId + QStringLiteral(")"));
            co_return readBack(ChatSession::dbOf(session), into);
        } else if (step == ExistingRowStep::verifyRecordedPeer) {
            waited = true;
            // A recorded real peer stays unless the server's members name another one.
            auto verifying = verifyRecordedPeer(*existing, me);
            auto healed = co_await std::move(verifying);
            session->requireCurrent();
            if (healed) co_return *healed;
        }
        const auto current = waited ? ChatSession::dbOf(session).getChatById(id) : existing;
        const Chat chat = current ? *current : *existing;
        logHitExisting(id, chat.type);
        co_return chat;
    }

    bool rowFound = false;
    int memberCount = 0;
    // A conversation the server calls a group never becomes a direct chat with its sender.
    bool knownGroup = false;
    try {
        auto readingRow = conversation_members::loadConversationRow(id);
        const std::optional<QJsonObject> conversation = co_await std::move(readingRow);
        rowFound = conversation.has_value();
        auto readingMembers = conversation_members::loadActiveParticipantUserIds(id);
        QStringList members = co_await std::move(readingMembers);
        memberCount = int(members.size());
        const bool groupByFlag = conversation_members::isGroupRow(conversation);
        Logger::debug(prefix(id) + QStringLiteral(" fetch conv=") + (rowFound ? "true" : "false") +
                      QStringLiteral(" is_group=") + (groupByFlag ? "true" : "false") + QStringLiteral(" members=") +
                      QString::number(memberCount) + QStringLiteral(" sender=") + senderId.value_or(QStringLiteral("-")) +
                      QStringLiteral(" forbidPlaceholder=") + (forbidPlaceholderDirect ? "true" : "false"));
        if (groupByFlag && members.isEmpty()) {
            auto waiting = core::sleep(500);
            co_await std::move(waiting);
            auto again = conversation_members::loadActiveParticipantUserIds(id);
            members = co_await std::move(again);
            memberCount = int(members.size());
            Logger::debug(prefix(id) + QStringLiteral(" post_retry members=") + QString::number(memberCount));
        }
        session->requireCurrent();
        const QString name = conversation_members::groupNameOf(conversation);
        knownGroup = groupByFlag || members.size() > 2;
        if (groupByFlag) {
            Chat chat =
                createAndReadBack(ChatSession::dbOf(session), groupChatRow(id, name, serverAvatar(conversation), members));
            Logger::debug(prefix(id) + QStringLiteral(" created GROUP members=") + QString::number(memberCount));
            co_return chat;
        }
        if (members.size() > 2) {
            Chat chat =
                createAndReadBack(ChatSession::dbOf(session), groupChatRow(id, name, serverAvatar(conversation), members));
            Logger::debug(prefix(id) + QStringLiteral(" created GROUP multi_member server_flag=false"));
            co_return chat;
        }
        if (members.size() == 2) {
            const QString peer = resolveDirectPeerUserId(members, me, senderId);
            if (forbidPlaceholderDirect) {
                throw PlaceholderChatRejected(
                    id, peer == kUnknown ? QStringLiteral("dm_peer_unresolved") : QStringLiteral("dm_membership_sync_skipped"));
            }
            auto creating = createDirectRow(id, peer, me, senderId);
            const Chat made = co_await std::move(creating);
            if (peer != kUnknown) {
                auto hydrating = service().hydrateUserProfileFromServer(peer);
                co_await std::move(hydrating);
            }
            Logger::debug(prefix(id) + QStringLiteral(" created DM peer=") + peer);
            co_return readBack(ChatSession::dbOf(session), made.id);
        }
        if (members.size() == 1 && members.first() != me) {
            if (forbidPlaceholderDirect) throw PlaceholderChatRejected(id, QStringLiteral("dm_membership_sync_skipped"));
            const QString peer = members.first();
            auto creating = createDirectRow(id, peer, me, senderId);
            const Chat made = co_await std::move(creating);
            auto hydrating = service().hydrateUserProfileFromServer(peer);
            co_await std::move(hydrating);
            Logger::debug(prefix(id) + QStringLiteral(" created DM single_visible_peer=") + peer);
            co_return readBack(ChatSession::dbOf(session), made.id);
        }
        if (members.size() == 1) {
            Logger::warning(prefix(id) + QStringLiteral(" only_self_in_participants"));
            if (forbidPlaceholderDirect) throw PlaceholderChatRejected(id, QStringLiteral("only_self_in_participants"));
            Logger::warning(prefix(id) + QStringLiteral(" odd_member_count=") + QString::number(memberCount) +
                            QStringLiteral(" (not 1/2/>2 after branches)"));
        }
    } catch (const PlaceholderChatRejected&) {
        throw;
    } catch (const DirectChatRefused&) {
        throw;
    } catch (const NoChatSession&) {
        throw;
    } catch (...) {
        Logger::warning(prefix(id) + QStringLiteral(" metadata_error: ") + core::currentExceptionText());
        memberCount = 0;
    }

    session->requireCurrent();
    if (knownGroup) throw std::runtime_error("the group " + id.toStdString() + " could not be stored locally");
    if (!forbidPlaceholderDirect && senderId && !senderId->isEmpty() && *senderId != me) {
        const QString peer = *senderId;
        auto creating = createDirectRow(id, peer, me, senderId);
        const Chat made = co_await std::move(creating);
        auto hydrating = service().hydrateUserProfileFromServer(peer);
        co_await std::move(hydrating);
        Logger::debug(prefix(id) + QStringLiteral(" last_resort_DM from message senderId=") + peer);
        co_return readBack(ChatSession::dbOf(session), made.id);
    }
    if (forbidPlaceholderDirect) {
        Logger::warning(QStringLiteral("[CHAT_ENSURE] REJECT conv=") + id + QStringLiteral(" (no safe peer; convRow=") +
                        (rowFound ? "true" : "false") + QStringLiteral(" members=") + QString::number(memberCount) +
                        QStringLiteral(")"));
        throw PlaceholderChatRejected(id, QStringLiteral("no_metadata_for_dm"));
    }
    Logger::warning(prefix(id) + QStringLiteral(" last_resort_UNKNOWN — empty participant list / fetch failed"));
    co_return createAndReadBack(ChatSession::dbOf(session), directChatRow(id, kUnknown));
}

bool ConversationResolution::isChatResolvedLocally(const QString& conversationId, const QString& myUserId,
                                                   const std::optional<QString>& senderId) {
    const std::optional<Chat>& existing = ChatSession::requireDb().peekChatById(conversationId);
    if (!existing || existingRowStep(*existing, myUserId, senderId) != ExistingRowStep::none) return false;
    logHitExisting(conversationId, existing->type);
    return true;
}

std::optional<Chat> ConversationResolution::getChatById(const QString& chatId) {
    return ChatSession::requireDb().getChatById(chatId);
}

std::vector<Chat> ConversationResolution::getAllChats() { return ChatSession::requireDb().getAllChats(); }

QStringList ConversationResolution::getAllChatIds() { return ChatSession::requireDb().getAllChatIds(); }

QStringList ConversationResolution::getGroupChatIds() { return ChatSession::requireDb().getGroupChatIds(); }

bool ConversationResolution::isConversationProvablyGroup(const QString& conversationId) {
    try {
        const auto chat = ChatSession::requireDb().getChatById(conversationId);
        return chat && chat->type == QStringLiteral("group");
    } catch (...) {
        Logger::warning(QStringLiteral("isConversationProvablyGroup(") + conversationId + QStringLiteral(") failed: ") +
                        core::currentExceptionText() + QStringLiteral(" — treating as unknown"));
        return false;
    }
}

void ConversationResolution::updateChatParticipant(const QString& chatId, const QString& peerUserId) {
    ChatSession::requireDb().updateChatParticipant(chatId, peerUserId);
    Logger::info(QStringLiteral("DATABASE: Updated chat ") + chatId + QStringLiteral(" participantId to ") + peerUserId);
}

QCoro::Task<Chat> ConversationResolution::getOrCreateDirectChat(QString otherUserId) {
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    if (auto existing = session->db().getDirectChatWithUser(otherUserId)) co_return *existing;
    auto resolving = getOrCreateSupabaseConversation(otherUserId);
    const QString conversationId = co_await std::move(resolving);
    session->requireCurrent();
    // The server's conversation of the pair: a chat of the peer made meanwhile joins it.
    ChatDatabase& db = ChatSession::dbOf(session);
    co_return readBack(db, db.keepDirectChat(directChatRow(conversationId, otherUserId)));
}

std::optional<Chat> ConversationResolution::getExistingDirectChatWithUser(const QString& otherUserId) {
    return ChatSession::requireDb().getDirectChatWithUser(otherUserId);
}

QCoro::Task<Chat> ConversationResolution::createDirectChatLocally(QString otherUserId) {
    auto resolving = getOrCreateDirectChat(otherUserId);
    Chat chat = co_await std::move(resolving);
    co_return chat;
}

QCoro::Task<QString> ConversationResolution::getOrCreateSupabaseConversation(QString otherUserId) {
    std::optional<QString> me = direct_backend::signedInUserId();
    if (!me) {
        Logger::info(QStringLiteral("AUTH RACE: No Supabase auth user, retrying after delay..."));
        auto waiting = core::sleep(1000);
        co_await std::move(waiting);
        me = direct_backend::signedInUserId();
        if (!me) throw std::runtime_error("Authentication not ready - please wait a moment and try again");
    }
    Logger::info(QStringLiteral("🔧 Creating/getting conversation via atomic RPC: ") + *me + QStringLiteral(" <-> ") +
                 otherUserId);
    QJsonValue answer;
    try {
        auto calling = direct_backend::rpc(QStringLiteral("get_or_create_direct_conversation"),
                                           QJsonObject{{QStringLiteral("user1_id"), *me},
                                                       {QStringLiteral("user2_id"), otherUserId}});
        answer = co_await std::move(calling);
        if (!answer.isString()) throw std::runtime_error("the conversation id is not text");
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error in get_or_create_direct_conversation RPC: ") + core::currentExceptionText());
        throw;
    }
    const QString id = answer.toString();
    Logger::info(QStringLiteral("✅ Got conversation ID: ") + id);
    co_return id;
}

void ConversationResolution::ensureNoteToSelfChat(const QString& myUserId) {
    if (myUserId.isEmpty()) return;
    ChatDatabase& db = ChatSession::requireDb();
    if (db.getChatById(myUserId)) return;
    auto row = ChatsCompanion::insert(myUserId, QStringLiteral("direct"), idListJson({myUserId}), QStringLiteral("{}"),
                                      QStringLiteral("[]"), QStringLiteral("{}"));
    const core::DateTime now = core::DateTime::now();
    row.name = QStringLiteral("Note to Self");
    row.participantId = myUserId;
    row.createdAt = now;
    row.updatedAt = now;
    db.createChat(row);
    Logger::info(QStringLiteral("NOTE_TO_SELF: created local self-chat for ") + myUserId);
}

}  // namespace velm::chat
