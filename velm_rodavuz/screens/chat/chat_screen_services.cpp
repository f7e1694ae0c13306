/*
 * Fills the empty hooks of a conversation screen's service table with live ones, leaving a hook
 * the caller has already set as it is. Hooks that need the message or encryption service read it
 * from the provider scope when they run, then pass it by shared pointer to a small coroutine that
 * keeps it alive across the wait. Local lookups go to the database and first ask for a current
 * account session where they can answer with nothing. The scope is captured as a plain pointer, so
 * it has to outlive every use of the returned table.
 */
#include "velm_rodavuz/screens/chat/chat_screen_services.h"
#include "velm_rodavuz/screens/chat/picked_file_send.h"

#include "core/date_time.h"
#include "platform/capture_devices.h"
#include "platform/photo_library.h"
#include "platform/video_transcoder.h"
#include "core/providers.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/encryption_provider.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/data/profile_lookup.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/friendship/block_request.h"
#include "velm_chat/services/media/video_message_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/chat/recent_status_sync.h"
#include "velm_rodavuz/screens/chat/server_row_stream.h"

#include <QJsonObject>

namespace velm::app {

namespace {

// Label of last resort for a profile whose display name and user name are both blank.
const QString kMember = QStringLiteral("Member");

// The service is held until its answer is in.
QCoro::Task<bool> sendThrough(std::shared_ptr<chat::MessageService> service, QString content, QString conversationId,
                              chat::MessageService::SendOptions options) {
    // Content, id and options are moved from here, so nothing after this line may read them. The
    // service is called without a null test and must exist, unlike in the sticker and
    // re-encryption helpers below.
    auto sending = service->sendMessage(std::move(content), std::move(conversationId), std::move(options));
    const bool sent = co_await std::move(sending);
    co_return sent;
}

QCoro::Task<bool> stickerThrough(std::shared_ptr<chat::MessageService> service, QString conversationId,
                                 QString stickerPath, chat::MessageService::MediaSendOptions options) {
    // Without a service the answer is false, the same as for a send that did not go out, so the
    // caller has one failure case to handle.
    if (!service) co_return false;
    auto sending = service->sendStickerMessage(std::move(conversationId), std::move(stickerPath), std::move(options));
    const bool sent = co_await std::move(sending);
    co_return sent;
}

// Texts, GIFs and contact cards are rewrapped as texts; every other type as media.
QCoro::Task<bool> reencryptThrough(std::shared_ptr<chat::MessageService> service, QString messageId, QString type) {
    if (!service) co_return false;
    // An allow list: "gif" takes the text path, while "image", an empty type or one added later
    // falls through to the media path. A new type whose content is plain text has to be named
    // here.
    const bool asText = type == u"text" || type == u"gif" || type == u"contact";
    bool repaired = false;
    if (asText) {
        auto repairing = service->reencryptTextMessageInPlaceAfterDecryptFailure(std::move(messageId));
        repaired = co_await std::move(repairing);
    } else {
        auto repairing = service->reencryptMediaMessageInPlaceAfterDecryptFailure(std::move(messageId));
        repaired = co_await std::move(repairing);
    }
    co_return repaired;
}

QCoro::Task<std::optional<QString>> videoThumbnailThroughService(QString id, std::optional<QString> source,
                                                                 QString videoPath) {
    // The service is a process-wide instance, so a reference may be kept across the waits.
    // Initialization is awaited before each request, and the path is asked for only once it has
    // finished; no thumbnail comes back as an empty optional.
    chat::VideoMessageService& videos = chat::VideoMessageService::instance();
    co_await videos.initialize();
    auto drawing = videos.getVideoThumbnailPath(std::move(id), std::move(source), std::move(videoPath));
    const std::optional<QString> thumbnail = co_await std::move(drawing);
    co_return thumbnail;
}

QCoro::Task<bool> markReadThrough(std::shared_ptr<chat::MessageService> service, QString conversationId) {
    auto marking = service->markConversationAsRead(std::move(conversationId));
    const bool marked = co_await std::move(marking);
    co_return marked;
}

QCoro::Task<QString> createDirectChatThroughDatabase(QString peerId) {
    // An existing conversation with the peer is reused and one is made only when there is none, so
    // asking again for the same peer is not meant to add a second. Only the id is passed on; the
    // rest of the row is dropped.
    auto creating = chat::DatabaseService::instance().getOrCreateDirectChat(std::move(peerId));
    const chat::Chat chat = co_await std::move(creating);
    co_return chat.id;
}

QCoro::Task<QHash<QString, QString>> profileLabelsFromServer(QStringList ids) {
    auto fetching = chat::profile_lookup::fetchProfiles(std::move(ids));
    const std::vector<chat::profile_lookup::ProfileRow> rows = co_await std::move(fetching);
    // Keyed by the ids of the rows that came back: an id without a row has no entry, so callers
    // must cope with a missing key. If two rows share an id, the later one wins.
    QHash<QString, QString> out;
    for (const auto& row : rows) {
        const QString display = row.displayName.trimmed();
        const QString user = row.username.trimmed();
        // Both names are trimmed before the test, so a name of spaces counts as missing: display
        // name "  " with user name "ana " gives "ana", and two blank names give the fallback
        // label.
        out.insert(row.id, !display.isEmpty() ? display : !user.isEmpty() ? user : kMember);
    }
    co_return out;
}

// The parameter is a copy of the shared pointer living in the coroutine's frame, so the encryption
// service survives until the answer even if the provider lets go of it meanwhile.
QCoro::Task<bool> hasKeysThrough(std::shared_ptr<chat::EncryptionService> encryption, QString userId) {
    auto asking = encryption->hasUserKeys(std::move(userId));
    const bool has = co_await std::move(asking);
    co_return has;
}

QCoro::Task<QMap<QString, bool>> refreshKeysThrough(std::shared_ptr<chat::EncryptionService> encryption,
                                                    QStringList ids) {
    auto refreshing = encryption->checkAndRefreshMultiplePublicKeys(std::move(ids));
    const QMap<QString, bool> refreshed = co_await std::move(refreshing);
    co_return refreshed;
}

QCoro::Task<QStringList> participantIdsFromServer(QString conversationId) {
    supabase::PostgrestQuery query = chat::direct_backend::client().from(QStringLiteral("participants"));
    // Asks the server's table rather than the local database, for one column of the rows of this
    // conversation.
    query.select(QStringLiteral("user_id")).eq(QStringLiteral("conversation_id"), conversationId);
    auto reading = chat::direct_backend::execute(std::move(query));
    const QJsonValue answer = co_await std::move(reading);
    QStringList out;
    // An answer that is not an array reads as an empty one and yields an empty list. A row without
    // a textual user_id adds an empty string, not a gap: two rows always give two entries.
    for (const QJsonValue& v : answer.toArray()) out << v.toObject().value(QStringLiteral("user_id")).toString();
    co_return out;
}

QCoro::Task<> reconcileThrough(std::shared_ptr<chat::MessageService> service) {
    // Having no service counts as nothing to do: the task ends normally, and the caller cannot
    // tell this from a finished pass.
    if (!service) co_return;
    auto reconciling = service->reconcileMessageStatuses();
    co_await std::move(reconciling);
}

QCoro::Task<> resubscribeThrough(std::shared_ptr<chat::MessageService> service) {
    if (!service) co_return;
    auto refreshing = service->quickRefreshSubscription();
    co_await std::move(refreshing);
}

// Through the account signed in when the screen asked, whoever is signed in by the answer.
QCoro::Task<> syncParticipantIdsFromServer(QString conversationId) {
    // Read before the first suspension and held in the frame, so the session's database stays the
    // target even if the current session is replaced during the sync. Reading it after the wait
    // could write one account's participants into another's database.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    if (!session) co_return;
    auto syncing = chat::DatabaseService::of(*session).syncGroupParticipantIdsFromSupabase(conversationId);
    co_await std::move(syncing);
}

}  // namespace

// Takes the table by value and returns it filled. To override a hook, set it before this call. The
// lambdas below are not coroutines themselves: they hand their captures as arguments to coroutines
// or services, so a task under way does not depend on the lambda object still existing.
ChatScreenServices withDefaultServices(ChatScreenServices s, core::ProviderScope* scope) {
    if (!s.currentUserId)
        s.currentUserId = []() -> std::optional<QString> {
            // Looked up on each call, so the id follows a change of account; signed out, it is
            // empty.
            auto session = chat::ChatSession::current();
            if (!session) return std::nullopt;
            return session->account().owner();
        };
    if (!s.sendText)
        s.sendText = [scope](QString content, QString conversationId, chat::MessageService::SendOptions options) {
            // The provider is read when a text is sent, not when the table is built, so a service
            // replaced in between is picked up by the next send.
            return sendThrough(scope->read(chat::messageServiceProvider), std::move(content), std::move(conversationId),
                               std::move(options));
        };
    if (!s.sendFile)
        s.sendFile = [scope](QString conversationId, QString path, chat::MessageService::MediaMessageOptions options) {
            return picked_file_send::send(scope->read(chat::messageServiceProvider), std::move(conversationId),
                                          std::move(path), std::move(options));
        };
    if (!s.sendSticker)
        s.sendSticker = [scope](QString conversationId, QString stickerPath, chat::MessageService::MediaSendOptions options) {
            return stickerThrough(scope->read(chat::messageServiceProvider), std::move(conversationId),
                                  std::move(stickerPath), std::move(options));
        };
    if (!s.reencryptInPlace)
        s.reencryptInPlace = [scope](QString messageId, QString type) {
            return reencryptThrough(scope->read(chat::messageServiceProvider), std::move(messageId), std::move(type));
        };
    if (!s.storeNote)
        s.storeNote = [](const QString& chatId, const chat::NoteToSelf& note) {
            // Runs synchronously and returns the database's own answer, with no message service
            // involved: a note to self is written straight to the local store.
            return chat::DatabaseService::instance().sendNoteToSelfMessage(chatId, note);
        };
    if (!s.supportFolder) s.supportFolder = []() { return chat::MediaPathResolver::documentsPath(); };
    if (!s.sendImage)
        s.sendImage = [scope](QString conversationId, QString path, std::optional<QString> caption,
                              chat::MessageService::MediaMessageOptions options) {
            return picked_file_send::sendImage(scope->read(chat::messageServiceProvider), std::move(conversationId),
                                               std::move(path), std::move(caption), std::move(options));
        };
    if (!s.sendVideo)
        s.sendVideo = [scope](QString conversationId, QString path, std::optional<QString> caption,
                              std::optional<QString> thumbnailSource, chat::MessageService::MediaMessageOptions options) {
            // The thumbnail source travels apart from the video's path because the two can be
            // different files: a compressed copy is sent while the picture is drawn from the
            // original.
            return picked_file_send::sendVideo(scope->read(chat::messageServiceProvider), std::move(conversationId),
                                               std::move(path), std::move(caption), std::move(thumbnailSource),
                                               std::move(options));
        };
    if (!s.sendDocument)
        s.sendDocument = [scope](QString conversationId, QString path, QString fileName, QString mimeType,
                                 std::optional<QString> caption, chat::MessageService::MediaMessageOptions options) {
            return picked_file_send::sendDocument(scope->read(chat::messageServiceProvider), std::move(conversationId),
                                                  std::move(path), std::move(fileName), std::move(mimeType),
                                                  std::move(caption), std::move(options));
        };
    if (!s.sendVoice)
        s.sendVoice = [scope](QString conversationId, QString path, std::chrono::milliseconds duration,
                              QList<double> waveform, chat::MessageService::MediaMessageOptions options) {
            return picked_file_send::sendVoice(scope->read(chat::messageServiceProvider), std::move(conversationId),
                                               std::move(path), duration, std::move(waveform), std::move(options));
        };
    if (!s.videoThumbnail) s.videoThumbnail = videoThumbnailThroughService;
    if (!s.markConversationAsRead)
        s.markConversationAsRead = [scope](QString conversationId) {
            return markReadThrough(scope->read(chat::messageServiceProvider), std::move(conversationId));
        };
    if (!s.markChatReadLocally)
        s.markChatReadLocally = [](const QString& chatId) { chat::DatabaseService::instance().markChatAsRead(chatId); };
    if (!s.createDirectChat) s.createDirectChat = createDirectChatThroughDatabase;
    if (!s.chatRow)
        s.chatRow = [](const QString& chatId) -> std::optional<chat::Chat> {
            // The session test comes first, so the database is not asked while signed out. Callers
            // get the same empty answer for "signed out" and "no such chat".
            if (!chat::ChatSession::current()) return std::nullopt;
            return chat::DatabaseService::instance().getChatById(chatId);
        };
    if (!s.directChatWith)
        s.directChatWith = [](const QString& peerId) -> std::optional<chat::Chat> {
            // A lookup only: with no conversation yet the answer is empty, and making one is left
            // to createDirectChat.
            if (!chat::ChatSession::current()) return std::nullopt;
            return chat::DatabaseService::instance().getExistingDirectChatWithUser(peerId);
        };
    if (!s.usersByIds)
        s.usersByIds = [](const QStringList& ids) -> std::vector<chat::User> {
            // An empty list of ids returns at once without a query, as does having no session.
            if (ids.isEmpty() || !chat::ChatSession::current()) return {};
            return chat::DatabaseService::instance().getUsersByIds(ids);
        };
    if (!s.profileLabels) s.profileLabels = profileLabelsFromServer;
    if (!s.watchRows) s.watchRows = watchServerRows;
    if (!s.hasOwnKeys)
        s.hasOwnKeys = [scope](QString userId) {
            return hasKeysThrough(scope->read(chat::encryptionServiceProvider), userId);
        };
    if (!s.refreshPublicKeys)
        s.refreshPublicKeys = [scope](QStringList ids) {
            return refreshKeysThrough(scope->read(chat::encryptionServiceProvider), ids);
        };
    if (!s.serverParticipantIds) s.serverParticipantIds = participantIdsFromServer;
    if (!s.syncParticipantIds) s.syncParticipantIds = syncParticipantIdsFromServer;
    if (!s.userShareLabel)
        s.userShareLabel = [](const QString& username) -> std::optional<QString> {
            const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
            if (!session || username.isEmpty()) return std::nullopt;
            // The name is bound as a parameter, so quotes in it cannot alter the statement. It is
            // matched as given, without trimming: " ana" does not find "ana".
            const std::optional<chat::User> user = session->db().selectSingleOrNull<chat::User>(
                QStringLiteral("SELECT * FROM users WHERE username = ? LIMIT 1"), {username});
            if (!user) return std::nullopt;
            // The nickname goes before the display name, each trimmed: no nickname and display
            // name " Ana " gives "Ana". With both blank the answer is empty, leaving the choice of
            // another label to the caller.
            const QString nickname = user->nickname.value_or(QString()).trimmed();
            if (!nickname.isEmpty()) return nickname;
            const QString name = user->displayName.trimmed();
            return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
        };
    if (!s.reconcileStatuses)
        s.reconcileStatuses = [scope]() { return reconcileThrough(scope->read(chat::messageServiceProvider)); };
    if (!s.quickRefreshSubscription)
        s.quickRefreshSubscription = [scope]() { return resubscribeThrough(scope->read(chat::messageServiceProvider)); };
    if (!s.renameLocalChat)
        s.renameLocalChat = [](const QString& chatId, const QString& name, const std::optional<QString>& avatarUrl) {
            if (!chat::ChatSession::current()) return;
            chat::ChatsCompanion change;
            change.name = name;
            // Set only when an address was given, so a rename without one leaves the avatar out of
            // the change. An empty string still counts as given and is written.
            if (avatarUrl) change.avatarUrl = *avatarUrl;
            change.updatedAt = core::DateTime::now();
            // The id filter confines the change to this one chat; without it the new name would go
            // to every row.
            chat::ChatSession::requireDb().update(change, chat::Filter::raw(QStringLiteral("id = ?"), {chatId}));
        };
    if (!s.syncRecentStatuses)
        s.syncRecentStatuses = [scope](QString chatId, QString ownId) {
            // Read once per run and captured by the hook below, so all status updates of one run
            // go through the same service and it lives as long as the hook does.
            std::shared_ptr<chat::MessageService> service = scope->read(chat::messageServiceProvider);
            auto apply = [service](QString id, QString status) {
                return service->updateMessageStatusDirect(std::move(id), std::move(status));
            };
            return recent_status_sync::run(std::move(chatId), std::move(ownId), recent_status_sync::liveHooks(apply));
        };
    if (!s.unblockUser) s.unblockUser = chat::block_request::unblockUser;
    // Unlike the lambdas above, this is evaluated now: the table keeps the transcoder registered
    // at this moment, and one registered later is not seen. The image picker and accelerometer
    // below are taken the same way.
    if (!s.videoTranscoder) s.videoTranscoder = platform::registeredVideoTranscoder();
    if (!s.listCameras) s.listCameras = platform::listCameras;
    if (!s.systemImagePicker) s.systemImagePicker = platform::systemImagePicker();
    if (!s.accelerometer) s.accelerometer = platform::systemAccelerometer();
    if (!s.libraryPhotos) s.libraryPhotos = [] { return platform::libraryPhotos(QString(), 1); };
    if (!s.libraryThumbnail) s.libraryThumbnail = [](const QString& path) { return platform::libraryThumbnail(path); };
    // This and the next two are nested groups of hooks, so there is no single emptiness test here;
    // each group is moved out, passed through its own filler and put back.
    s.messageActions = withDefaultMessageActions(std::move(s.messageActions), scope);
    s.safety = withDefaultSafety(std::move(s.safety), scope);
    // A message report forwards through them too, not only selection mode.
    s.forwarding = withDefaultForwarding(std::move(s.forwarding), scope);
    return s;
}

}  // namespace velm::app
