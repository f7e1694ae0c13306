/*
 * Turns a wake-up push into stored messages. The push becomes a WakeFields, the client is signed
 * in from stored preferences, processed ids and a per-conversation lock filter out repeats, and
 * the rows and their conversation are read side by side and reshaped for background_ingest. Order
 * matters: signing in may switch the current ChatSession, so the sync takes its session
 * afterwards, and an id counts as processed only once the ingest has finished. The lock table
 * belongs to the thread context, while the processed and pending lists live in preferences. A sync
 * that throws, or finds nothing for a message not yet stored, ends in the pending list.
 */
#include "velm_chat/services/background/wake_signal.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "core/thread_context.h"
#include "platform/preferences.h"
#include "supabase/auth_client.h"
#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/background/background_ingest.h"
#include "velm_chat/services/background/background_session.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/background/background_prefs.h"
#include "velm_chat/services/background/background_services.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_chat/services/session/background_auth.h"
#include "velm_chat/services/session/signed_in_user.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/utils/logger.h"

#include <QHash>
#include <QJsonArray>

namespace velm::chat::wake_signal {

namespace {

const QString kPendingSync = QStringLiteral("pending_sync_conversations");
// The two main reads run side by side and share one 30 s window; the fallback read starts only
// after both have ended, so its 15 s come on top.
constexpr qint64 kReadTimeoutMs = 30000;
constexpr qint64 kFallbackReadTimeoutMs = 15000;

// An entry's presence is the lock and its age tells whether the lock still counts. Each thread
// context has its own table, so no mutex is needed: wake-ups of one context can interleave only
// where a coroutine waits.
struct Locks {
    QHash<QString, qint64> takenAtMs;
};
Locks& locks() { return core::ThreadContext::local<Locks>(); }

// Folds an absent and an empty field into nullopt, so that a later test such as "if
// (wake.messageId)" also means that the id is usable.
std::optional<QString> nonEmptyText(const PushMessage& message, const char* key) {
    const std::optional<QString> text = message.text(QLatin1String(key));
    if (!text || text->isEmpty()) return std::nullopt;
    return text;
}

// An empty id is dropped, since a retry could not fetch anything by it.
void queueConversation(const QString& conversationId) {
    if (!conversationId.isEmpty()) background_prefs::append(kPendingSync, conversationId, true);
}

// A lookup that throws counts as not muted: a database failure then costs an unwanted notification
// rather than a missed one.
bool mutedNow(const QString& conversationId) {
    try {
        return DatabaseService::instance().isChatMutedNow(conversationId);
    } catch (...) {
        return false;
    }
}

// The rows were not ingested when this runs, so the body comes from the push's message type alone
// and the title data from the label that processWakeSignal resolved.
void showFallback(const WakeFields& wake) {
    NotificationService::instance().showGroupedNotification(wake.conversationId, fallbackBody(wake.messageType),
                                                            QString::number(core::clock().nowMs()), wake.senderId,
                                                            wake.senderLabel);
}

// The time from which rows are fetched: the newest stored row's server time, else its
// creation time less 5 minutes; 10 minutes ago for a chat with nothing stored. A second
// direct conversation of a pair stores into the pair's chat, whose rows keep no server
// conversation: the chat's newest row may be the first conversation's and newer than what
// the second has unread, so the second keeps the window of its own (empty) id.
QString cursorFor(const QString& conversationId) {
    // A database that cannot be read is treated like an empty chat: the exception is swallowed and
    // the 10-minute window at the end applies.
    try {
        const std::vector<Message> newest = DatabaseService::instance().getMessagesForChat(conversationId, 1);
        if (!newest.empty()) {
            if (newest.front().serverTimestamp) {
                return status_update_rpc::iso8601TimestamptzUtc(*newest.front().serverTimestamp);
            }
            // A newest row created at 12:00:00 without a server time gives 11:55:00. The window
            // overlaps what is stored, so the ingest can be handed rows it has seen before.
            return status_update_rpc::iso8601TimestamptzUtc(newest.front().createdAt.addSeconds(-300));
        }
    } catch (...) {
    }
    return status_update_rpc::iso8601TimestamptzUtc(core::DateTime::now().addSeconds(-600));
}

// Picks the name in falling order of preference: the local nickname, the profile's display name,
// the username, then a fixed text. It expects the flat participant object that conversationMap
// builds, not the nested one from the server.
QString participantLabel(const QJsonObject& participant) {
    const QString id = participant.value(QStringLiteral("id")).toString();
    try {
        if (const auto user = DatabaseService::instance().getUserById(id)) {
            const QString nickname = user->nickname.value_or(QString()).trimmed();
            // The nickname was trimmed first, so one made only of spaces falls through to the
            // profile's names.
            if (!nickname.isEmpty()) return nickname;
        }
    } catch (...) {
    }
    const QString display = participant.value(QStringLiteral("display_name")).toString();
    if (!display.isEmpty()) return display;
    const QString username = participant.value(QStringLiteral("username")).toString();
    // "Unknown" is the filler conversationMap writes for a missing username, so it must not pass
    // for a real name here.
    if (!username.isEmpty() && username != u"Unknown") return username;
    return QStringLiteral("Unknown User");
}

// Copies a fixed set of columns and normalises the three that the ingest gets in every case:
// content is a string, message_type is not empty and is_encrypted is a boolean. A new column
// reaches the ingest only if it is added to the list.
QJsonObject rowMap(const QJsonObject& row) {
    static const char* const kKeys[] = {
        "id", "conversation_id", "sender_id", "media_url", "media_duration", "media_dimensions", "media_size",
        "media_mime_type", "thumbnail_path", "waveform_data", "original_filename", "reply_to_message_id",
        "encrypted_reply_preview", "reply_encryption_metadata", "reactions", "is_edited", "edited_at",
        "is_announcement", "encrypted_content", "encryption_metadata", "encryption_epoch", "iv", "auth_tag",
        "key_id", "created_at", "updated_at"};
    QJsonObject out;
    for (const char* key : kKeys) {
        // value() answers Undefined only for a missing key, so a column that is null on the server
        // stays in the map as null, while one that was not selected stays out.
        const QJsonValue value = row.value(QLatin1String(key));
        if (!value.isUndefined()) out.insert(QLatin1String(key), value);
    }
    // A null or missing content, or one of another JSON type, becomes an empty string.
    out.insert(QStringLiteral("content"), row.value(QStringLiteral("content")).isString()
                                              ? row.value(QStringLiteral("content"))
                                              : QJsonValue(QString()));
    // The type is looked up under "message_type", then under "type"; a row with neither is taken
    // for text.
    QString type = row.value(QStringLiteral("message_type")).toString();
    if (type.isEmpty()) type = row.value(QStringLiteral("type")).toString();
    if (type.isEmpty()) type = QStringLiteral("text");
    out.insert(QStringLiteral("message_type"), type);
    // Only a JSON true counts. A null, a missing column or the text "true" gives false.
    out.insert(QStringLiteral("is_encrypted"), row.value(QStringLiteral("is_encrypted")) == QJsonValue(true));
    return out;
}

// Flattens the nested participants and profiles into one object per participant, chooses a display
// name and attaches the rows. It also accepts the bare conversation row of the fallback read,
// which has no participants: the array is then empty and an unnamed conversation takes the
// sender's label.
QJsonObject conversationMap(const QJsonObject& conversation, const QJsonArray& rows, const QString& userId,
                            const QString& senderLabel) {
    QJsonArray participants;
    for (const QJsonValue& value : conversation.value(QStringLiteral("participants")).toArray()) {
        const QJsonObject participant = value.toObject();
        const QJsonObject profile = participant.value(QStringLiteral("profiles")).toObject();
        QString id = participant.value(QStringLiteral("user_id")).toString();
        // The participant's own user_id wins; the joined profile's id stands in when it is
        // missing.
        if (id.isEmpty()) id = profile.value(QStringLiteral("id")).toString();
        const QString username = profile.value(QStringLiteral("username")).toString();
        participants.append(QJsonObject{{QStringLiteral("id"), id},
                                        {QStringLiteral("username"), username.isEmpty() ? QStringLiteral("Unknown") : username},
                                        {QStringLiteral("display_name"), profile.value(QStringLiteral("display_name"))},
                                        {QStringLiteral("avatar_url"), profile.value(QStringLiteral("avatar_url"))},
                                        {QStringLiteral("joined_at"), participant.value(QStringLiteral("joined_at"))}});
    }
    QString name = conversation.value(QStringLiteral("name")).toString();
    // An unnamed direct conversation is named after the other person. With the participants [me,
    // Ana] the loop passes over "me" and stops at Ana; if no id differs from userId, the first
    // participant is kept. A missing or null is_group counts as direct.
    if (name.isEmpty() && conversation.value(QStringLiteral("is_group")) != QJsonValue(true) && !participants.isEmpty()) {
        QJsonObject other = participants.first().toObject();
        for (const QJsonValue& p : participants) {
            if (p.toObject().value(QStringLiteral("id")).toString() != userId) {
                other = p.toObject();
                break;
            }
        }
        name = participantLabel(other);
    } else if (name.isEmpty()) {
        // Reached by an unnamed group and by an unnamed direct conversation whose participants are
        // not known.
        name = senderLabel;
    }
    QJsonArray messages;
    for (const QJsonValue& row : rows) messages.append(rowMap(row.toObject()));
    return QJsonObject{{QStringLiteral("id"), conversation.value(QStringLiteral("id"))},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("is_group"), conversation.value(QStringLiteral("is_group"))},
                       {QStringLiteral("created_at"), conversation.value(QStringLiteral("created_at"))},
                       {QStringLiteral("participants"), participants},
                       {QStringLiteral("messages"), messages}};
}

// The query is taken by value, so the coroutine frame holds its own copy while the request is
// pending. A reply that is not an array becomes an empty one; a failed request throws to whoever
// awaits the task.
QCoro::Task<QJsonArray> readArray(supabase::PostgrestQuery query) {
    auto reading = query.execute();
    const QJsonValue value = co_await std::move(reading);
    co_return value.toArray();
}

// The duplicate check reads the account the push was synced for, not whoever came next.
QCoro::Task<> handleEmptySync(WakeFields wake, std::shared_ptr<ChatSession> session) {
    Logger::warning(QStringLiteral("Sync returned 0 conversations - checking if duplicate or failure"));
    // Without a message id there is nothing to look up, so the sync cannot be told from a failed
    // one and the conversation goes straight to the retry list.
    if (wake.messageId) {
        bool stored = false;
        try {
            // If this throws, stored stays false and the message is treated as missing: a needless
            // retry is cheaper than a lost message.
            stored = DatabaseService::of(session).getMessageById(*wake.messageId).has_value();
        } catch (...) {
            Logger::info(QStringLiteral("Database check failed: ") + core::currentExceptionText());
        }
        if (stored) {
            Logger::info(QStringLiteral("TRUE DUPLICATE: Message ") + *wake.messageId +
                         QStringLiteral(" already exists locally - skipping"));
            co_return;
        }
        Logger::warning(QStringLiteral("SYNC ISSUE: Message ") + *wake.messageId +
                        QStringLiteral(" NOT found locally but sync returned 0"));
    }
    Logger::warning(QStringLiteral("Adding to retry list for sync on app open"));
    queueConversation(wake.conversationId);
    Logger::info(QStringLiteral("Added conversation to retry list (will reconcile on app open)"));
    // Mute is tested after the conversation was queued, so a muted chat is still reconciled later
    // and only its notification is left out.
    if (mutedNow(wake.conversationId)) {
        Logger::info(QStringLiteral("Empty-sync fallback notification suppressed by per-chat mute for ") + wake.conversationId);
        co_return;
    }
    showFallback(wake);
    Logger::info(QStringLiteral("Fallback notification shown, app open will reconcile"));
}

// The sync's steps; their failure ends in syncMessagesFromServer's fallback. Answers false
// when the sync found nothing (handled as an empty sync).
QCoro::Task<bool> fetchAndIngest(WakeFields wake, QString userId, std::shared_ptr<const BackgroundServices> services) {
    Logger::info(QStringLiteral("Syncing messages via direct REST API..."));
    // The rows go into the account installed for this push, or nowhere.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const QString cursor = cursorFor(wake.conversationId);
    Logger::info(QStringLiteral("Sync since: ") + cursor);
    supabase::SupabaseClient& client = supabase::SupabaseClient::instance();
    // An edited message can be much older than the cursor and would then be missed by the time
    // window, so an edit that names its message is read by id alone.
    const bool editedRead = wake.messageEvent == QStringLiteral("edited") && wake.messageId;
    supabase::PostgrestQuery rowsQuery = client.from(QStringLiteral("messages"));
    rowsQuery.select(QStringLiteral("*")).timeout(kReadTimeoutMs);
    if (editedRead) {
        rowsQuery.eq(QStringLiteral("id"), *wake.messageId).limit(1);
    } else {
        // The oldest rows after the cursor come first, so the cap cuts off the newest: with 70
        // rows waiting, the first 50 are taken and the other 20 still lie after the next cursor.
        // The lower bound is inclusive, so a row that shares its time with the newest stored one
        // is not skipped, at the price of reading that one again.
        rowsQuery.eq(QStringLiteral("conversation_id"), wake.conversationId)
            .in(QStringLiteral("status"), QStringList{QStringLiteral("sent"), QStringLiteral("delivered"), QStringLiteral("read")})
            .gte(QStringLiteral("created_at"), cursor)
            .order(QStringLiteral("created_at"), supabase::OrderOptions{true, std::nullopt})
            .limit(kFetchCap);
    }
    supabase::PostgrestQuery conversationQuery = client.from(QStringLiteral("conversations"));
    // With !inner the server leaves out the whole conversation when no participant with a profile
    // can be joined. An empty answer therefore does not mean that the conversation is gone, which
    // is why a plain read follows below.
    conversationQuery
        .select(QStringLiteral("id, name, is_group, created_at, participants!inner(user_id, joined_at, "
                               "profiles!participants_user_id_fkey!inner(id, username, display_name, avatar_url))"))
        .eq(QStringLiteral("id"), wake.conversationId)
        .limit(1)
        .timeout(kReadTimeoutMs);
    // The monotonic clock keeps the logged duration right even if the wall clock is set during the
    // reads.
    const qint64 startedMs = core::clock().monotonicMs();
    // A QCoro task starts running when it is created, so both requests are under way before the
    // first co_await, and the wait is that of the slower one rather than the sum.
    auto rowsReading = readArray(rowsQuery);
    auto conversationReading = readArray(conversationQuery);
    const QJsonArray rows = co_await std::move(rowsReading);
    const QJsonArray conversations = co_await std::move(conversationReading);
    Logger::info(QStringLiteral("REST parallel queries: ") + QString::number(rows.size()) + QStringLiteral(" messages, ") +
                 QString::number(conversations.size()) + QStringLiteral(" conversations in ") +
                 QString::number(core::clock().monotonicMs() - startedMs) + QStringLiteral("ms"));
    // A full batch does not prove that more is waiting, since exactly 50 rows look the same; the
    // test only affects the log.
    if (rows.size() >= kFetchCap) {
        Logger::info(QStringLiteral("BACKGROUND: Batch capped at 50 messages — remaining will be synced on next wake or app open"));
    }
    if (!rows.isEmpty()) {
        // The first sender who is not the signed-in user identifies the other side for the chat
        // lookup. It stays empty when the batch holds only the user's own messages.
        std::optional<QString> sender;
        for (const QJsonValue& row : rows) {
            const QString id = row.toObject().value(QStringLiteral("sender_id")).toString();
            if (!id.isEmpty() && id != userId) {
                sender = id;
                break;
            }
        }
        try {
            // The chat row is requested before the ingest, whose messages belong to it. A failure
            // here is only logged and the sync goes on.
            auto resolving = DatabaseService::of(session).getOrCreateChatForConversation(wake.conversationId, userId, sender);
            co_await std::move(resolving);
            Logger::info(QStringLiteral("EARLY_CHAT_GUARANTEE: Chat row ensured for ") + wake.conversationId +
                         QStringLiteral(" before crypto loop"));
        } catch (...) {
            Logger::info(QStringLiteral("EARLY_CHAT_GUARANTEE: Could not ensure chat row early: ") + core::currentExceptionText());
        }
    }
    QList<QJsonObject> maps;
    // Rows arrived but the joined conversation did not. Reading it again without the joins keeps
    // the messages; if that fails too, maps stays empty and the wake-up is handled as an empty
    // sync.
    if (!rows.isEmpty() && conversations.isEmpty()) {
        Logger::warning(QStringLiteral("BACKGROUND: Conversation embed empty but ") + QString::number(rows.size()) +
                        QStringLiteral(" messages fetched — loading conversation row"));
        QJsonArray fallback;
        try {
            supabase::PostgrestQuery query = client.from(QStringLiteral("conversations"));
            query.select(QStringLiteral("id, name, is_group, created_at"))
                .eq(QStringLiteral("id"), wake.conversationId)
                .limit(1)
                .timeout(kFallbackReadTimeoutMs);
            auto reading = readArray(query);
            fallback = co_await std::move(reading);
        } catch (...) {
            Logger::info(QStringLiteral("BACKGROUND: Fallback conversation fetch failed: ") + core::currentExceptionText());
        }
        if (!fallback.isEmpty()) maps << conversationMap(fallback.first().toObject(), rows, userId, wake.senderLabel);
    } else if (!rows.isEmpty()) {
        maps << conversationMap(conversations.first().toObject(), rows, userId, wake.senderLabel);
    }
    Logger::info(QStringLiteral("Direct REST sync returned ") + QString::number(maps.size()) + QStringLiteral(" conversations"));
    // The account may have changed while the reads were pending, and the rows must not go into
    // another account's database. The test therefore stands after the last read and directly
    // before the ingest.
    if (maps.isEmpty() || !ChatSession::stillCurrent(session)) co_return false;
    auto ingesting = background_ingest::processConversations(
        maps, background_ingest::Wake{wake.senderId, wake.senderLabel, bool(editedRead)}, services);
    co_await std::move(ingesting);
    Logger::info(QStringLiteral("NEW WAKE SIGNAL ARCHITECTURE: Messages synced and saved via API"));
    // All bookkeeping from here on depends on the ingest having returned. If it throws, no id is
    // recorded, and a repeated push for the same message is processed again instead of being
    // dropped as a duplicate.
    platform::Preferences::instance().setInt(QStringLiteral("last_background_sync"), core::clock().nowMs());
    if (wake.messageId) {
        if (wake.messageEvent == QStringLiteral("edited") && wake.editedAt) {
            // The edit time is part of the key, so two edits of message m1 give "m1|t1" and
            // "m1|t2", and the second is not mistaken for a repeat of the first.
            const QString key = *wake.messageId + QLatin1Char('|') + *wake.editedAt;
            background_prefs::append(QStringLiteral("processed_message_edit_ids"), key, false, kProcessedKept);
            Logger::info(QStringLiteral("DEDUP: Edit ") + key + QStringLiteral(" marked processed AFTER successful save"));
        } else if (wake.messageEvent == QStringLiteral("rewrapped")) {
            // A rewrap carries the id of a message that may already have been processed, so it has
            // a list of its own; in the common list it would look like a duplicate.
            background_prefs::append(QStringLiteral("processed_rewrap_ids"), *wake.messageId, false, kProcessedKept);
            Logger::info(QStringLiteral("DEDUP: Rewrap ") + *wake.messageId + QStringLiteral(" marked as processed AFTER successful save"));
        } else {
            // Also taken by an edit that brings no edit time. The choice of list here must match
            // the one in processWakeSignal, or a recorded id would never be found again.
            background_prefs::append(QStringLiteral("processed_message_ids"), *wake.messageId, false, kProcessedKept);
            Logger::info(QStringLiteral("DEDUP: Message ") + *wake.messageId + QStringLiteral(" marked as processed AFTER successful save"));
        }
    }
    co_return true;
}

}  // namespace

// Drops the whole table of this context; the next call of locks() creates an empty one.
void resetLocks() { core::ThreadContext::reset<Locks>(); }

// Text messages and types not named here share the last, neutral line.
QString fallbackBody(const QString& type) {
    if (type == u"voice" || type == u"audio") return QStringLiteral("🎤 Voice message");
    if (type == u"image") return QStringLiteral("📷 Photo");
    if (type == u"document" || type == u"file") return QStringLiteral("📄 Document");
    if (type == u"video") return QStringLiteral("🎬 Video");
    if (type == u"gif") return QStringLiteral("🎞️ GIF");
    if (type == u"sticker") return QStringLiteral("🎨 Sticker");
    if (type == u"contact") return QStringLiteral("👤 Contact");
    if (type == u"system") return QStringLiteral("Member added");
    return QStringLiteral("New message");
}

// Runs one sync and turns its failures into a queued retry and a notification instead of passing
// them on. The arguments are taken by value because the coroutine can outlive the caller's. An
// empty userId is allowed: any named sender then counts as the other side.
QCoro::Task<> syncMessagesFromServer(WakeFields wake, QString userId, std::shared_ptr<const BackgroundServices> services) {
    // Taken before the first wait, so that the duplicate check after an empty sync looks into the
    // same account's database as the sync did.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    QString failure;
    try {
        auto syncing = fetchAndIngest(wake, userId, services);
        const bool found = co_await std::move(syncing);
        if (!found) {
            // Still inside the try: if the handling of an empty sync throws, the recovery below
            // queues the conversation as well.
            auto empty = handleEmptySync(wake, session);
            co_await std::move(empty);
        }
        co_return;
    } catch (...) {
        // The exception can be read only inside the handler, so its text is carried out for the
        // recovery below.
        failure = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("Wake signal sync failed: ") + failure);
    // Queued before anything is shown, so the retry does not depend on the mute state or on the
    // notification.
    queueConversation(wake.conversationId);
    Logger::info(QStringLiteral("Added conversation ") + wake.conversationId + QStringLiteral(" to pending retry list"));
    if (mutedNow(wake.conversationId)) {
        Logger::info(QStringLiteral("Fallback notification suppressed by per-chat mute for ") + wake.conversationId);
        co_return;
    }
    showFallback(wake);
}

// Each step may end the wake-up early: signed out, no credentials, no session, a repeat, or a
// conversation already taken. The steps that need an account come first, and the lock is taken
// last, so none of those exits has to release it.
QCoro::Task<> processWakeSignal(PushMessage message, std::shared_ptr<const BackgroundServices> services) {
    const bool batch = message.type() == u"notification_trigger_batch";
    WakeFields wake;
    wake.conversationId = message.text(QStringLiteral("conversationId")).value_or(QString());
    wake.senderId = message.text(QStringLiteral("senderId")).value_or(QString());
    wake.messageId = nonEmptyText(message, "messageId");
    wake.messageType = message.text(QStringLiteral("messageType")).value_or(QStringLiteral("text"));
    wake.messageEvent = nonEmptyText(message, "messageEvent");
    wake.editedAt = nonEmptyText(message, "editedAt");
    Logger::info(QStringLiteral("Processing ") + (batch ? QStringLiteral("INDUSTRIAL BATCHED") : QStringLiteral("SINGLE")) +
                 QStringLiteral(" wake signal..."));
    if (batch) {
        Logger::info(QStringLiteral("BATCH: Processing industrial batch of ") +
                     message.text(QStringLiteral("batchSize")).value_or(QStringLiteral("1")) + QStringLiteral(" messages"));
    }
    wake.senderLabel = message.text(QStringLiteral("senderName")).value_or(QStringLiteral("Someone"));
    if (!wake.senderId.isEmpty()) {
        try {
            // A local nickname replaces the name the push brought. If the lookup throws, the
            // push's name, or "Someone", stays.
            if (const auto user = DatabaseService::instance().getUserById(wake.senderId)) {
                const QString nickname = user->nickname.value_or(QString()).trimmed();
                if (!nickname.isEmpty()) wake.senderLabel = nickname;
            }
        } catch (...) {
        }
    }
    Logger::info(QStringLiteral("PURE WAKE SIGNAL from: ") + wake.senderLabel + QStringLiteral(" (") + wake.senderId +
                 QStringLiteral(")"));

    platform::Preferences& prefs = platform::Preferences::instance();
    if (!prefs.getString(QStringLiteral("current_user_id"))) {
        Logger::warning(QStringLiteral("No user ID found - user not logged in"));
        // While nobody is signed in nothing can be fetched; the conversation is kept for later and
        // no notification is shown.
        queueConversation(wake.conversationId);
        Logger::info(QStringLiteral("Fallback: Conversation added to retry list for sync on app startup"));
        co_return;
    }
    const std::optional<QString> url = prefs.getString(QStringLiteral("supabase_url"));
    const std::optional<QString> anonKey = prefs.getString(QStringLiteral("supabase_anon_key"));
    if (!url || !anonKey) {
        Logger::error(QStringLiteral("Supabase credentials missing from preferences - cannot process wake signal"));
        co_return;
    }
    auto signingIn = background_auth::initSupabaseForBackground(*url, *anonKey);
    const bool signedIn = co_await std::move(signingIn);
    // A failed sign-in does not end the wake-up: the reads then go out with the anon key, and if
    // they fail or return nothing the sync's fallback takes over.
    if (!signedIn) {
        Logger::warning(QStringLiteral("BACKGROUND AUTH: Could not establish authenticated session - will try with anon key"));
    } else {
        // The stored tokens decide whose push this is: its rows go into that account's own
        // database, whichever account this context had installed.
        auto switching = background_session::sessionOfSignedInClient(QStringLiteral("bg"));
        const std::shared_ptr<ChatSession> session = co_await std::move(switching);
        if (!session) {
            Logger::warning(QStringLiteral("BACKGROUND: no session for the signed-in account — skipping DB work"));
            // Without a session there is no database to store into, so the wake-up stops before
            // any row is read and leaves the conversation to a retry.
            queueConversation(wake.conversationId);
            co_return;
        }
    }
    try {
        // The sync does not wait for these callbacks, so a failed registration is only logged.
        background_callbacks::registerCallbacks();
    } catch (...) {
        Logger::info(QStringLiteral("Failed to register callbacks: ") + core::currentExceptionText());
    }
    // Looks the id up in the list that fetchAndIngest writes for the same kind of event. A push
    // without a message id cannot be recognised as a repeat and is held back only by the lock.
    if (wake.messageId) {
        if (wake.messageEvent == QStringLiteral("edited") && wake.editedAt) {
            const QString key = *wake.messageId + QLatin1Char('|') + *wake.editedAt;
            if (background_prefs::list(QStringLiteral("processed_message_edit_ids")).contains(key)) {
                Logger::info(QStringLiteral("BACKGROUND: Edit wake already processed: ") + key + QStringLiteral(" — skipping"));
                co_return;
            }
        } else if (wake.messageEvent == QStringLiteral("rewrapped")) {
            if (background_prefs::list(QStringLiteral("processed_rewrap_ids")).contains(*wake.messageId)) {
                Logger::info(QStringLiteral("BACKGROUND: Rewrap wake already processed: ") + *wake.messageId +
                             QStringLiteral(" — skipping"));
                co_return;
            }
        } else if (background_prefs::list(QStringLiteral("processed_message_ids")).contains(*wake.messageId)) {
            Logger::info(QStringLiteral("Duplicate message detected: ") + *wake.messageId +
                         QStringLiteral(" already processed - skipping"));
            co_return;
        }
    }
    Logger::info(QStringLiteral("Processing wake signal for conversation ") + wake.conversationId);
    // Nothing to lock, fetch or open: the push is malformed, and its failure goes to the
    // handler's guard rather than to a popup that leads nowhere.
    if (wake.conversationId.isEmpty()) throw std::runtime_error("the wake-up names no conversation");
    const qint64 nowMs = core::clock().nowMs();
    Locks& table = locks();
    if (table.takenAtMs.contains(wake.conversationId)) {
        // Whole seconds, rounded down: a lock taken at 10000 ms is 29 s old at 39999 ms and still
        // holds, while at 40000 ms it is 30 s old and is taken over.
        const qint64 seconds = (nowMs - table.takenAtMs.value(wake.conversationId)) / 1000;
        if (seconds < kLockMs / 1000) {
            Logger::info(QStringLiteral("LOCK: Conversation ") + wake.conversationId +
                         QStringLiteral(" is being processed by another handler (") + QString::number(seconds) +
                         QStringLiteral("s ago) - skipping"));
            co_return;
        }
        Logger::warning(QStringLiteral("STALE LOCK: Found old lock for ") + wake.conversationId + QStringLiteral(" (") +
                        QString::number(seconds) + QStringLiteral("s ago) - will process anyway"));
    }
    // No co_await lies between the test above and this insert, so two wake-ups of one context
    // cannot both find the conversation free. Keep it that way when adding steps.
    table.takenAtMs.insert(wake.conversationId, nowMs);
    Logger::info(QStringLiteral("LOCK ACQUIRED: Processing conversation ") + wake.conversationId);
    // Carries an exception past the release of the lock. Without this detour a throwing sync would
    // leave the conversation locked until the entry grew stale.
    std::exception_ptr failure;
    try {
        // Thrown inside the try, so the lock just taken is released before the error reaches the
        // caller.
        if (wake.senderId.isEmpty()) throw std::runtime_error("the wake-up names no sender");
        // Read only now, after the sign-in above has settled which account the client works for.
        const std::optional<QString> user = threadClientUserId();
        auto syncing = syncMessagesFromServer(wake, user.value_or(QString()), services);
        co_await std::move(syncing);
    } catch (...) {
        failure = std::current_exception();
    }
    // The table is looked up again instead of using the reference from before the wait, because
    // resetLocks may have replaced it in the meantime.
    locks().takenAtMs.remove(wake.conversationId);
    Logger::info(QStringLiteral("LOCK RELEASED: Conversation ") + wake.conversationId + QStringLiteral(" unlocked"));
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velm::chat::wake_signal
