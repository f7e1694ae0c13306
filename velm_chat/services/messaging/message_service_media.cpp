// The four media sends: the row is stored first ("sending"), then, at most three at a
// time, the file is encrypted into its upload file and handed to the upload manager, which
// inserts the server row once the bytes are in storage. The send answers when the upload is
// enqueued.
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/messaging/send_failure_reason.h"

#include "core/async.h"
#include "core/worker.h"
#include "platform/private_files.h"
#include "supabase/auth_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/local_sends.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/services/media/outgoing_media_semaphore.h"
#include "velm_chat/services/network/transient_network_exception.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/transfer/media_size_limits.h"
#include "velm_chat/services/media/image_mime_type.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/messaging/temporary_file_holds.h"
#include "velm_chat/services/transfer/streaming_upload.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"
#include "velm_chat/utils/view_once_marker.h"
#include "velm_chat/config/chat_library_state.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

namespace velm::chat {

// One media send: what its member was called with and the words its logs use.
struct MessageService::MediaSend {
    QString kind;  // "video", "image", "voice", "document"
    QString Kind;  // "Video", ...
    QString member;
    // What is stored in the row and what the size limit and storage path go by. It differs from
    // kind for a sticker, whose kind is "image" and whose type is "sticker"; the branches on kind
    // choose the steps.
    QString type;
    // Name of the folder below the documents path that receives the kept copy of the file.
    QString folder;
    QString conversationId;
    QString filePath;
    // Empty until sendMedia fills it, from the options or with a new UUID.
    QString messageId;
    std::optional<QString> caption;
    MediaMessageOptions options;
    QString fileName;
    QString mimeType;
    // In milliseconds. A video has it when its options do, a voice message always has it, and
    // images and documents leave it empty.
    std::optional<qint64> durationMs;
    QList<double> waveform;
};

namespace {

QString upper(const QString& kind) { return kind.toUpper(); }

// The line shown for the chat's last message. The order of the checks decides: sticker and voice
// come first, then the forward label, then the caption. A forwarded image with the caption "Hi"
// reads "🔄 Forwarded image", the same image sent directly reads "Hi", and a document a.pdf without
// a caption reads "📄 a.pdf".
QString previewFor(const MessageService::MediaMessageOptions& o, const QString& type, const std::optional<QString>& caption,
                   const QString& fileName) {
    const QString text = caption.value_or(QString());
    if (type == u"sticker") return QStringLiteral("🎨 Sticker");
    if (type == u"voice") return o.isForwarded ? QStringLiteral("🔄 Forwarded voice message") : QStringLiteral("🎵 Voice message");
    if (o.isForwarded) return QStringLiteral("🔄 Forwarded ") + type;
    if (!text.isEmpty()) return text;
    if (type == u"video") return QStringLiteral("🎬 Video");
    if (type == u"document") return QStringLiteral("📄 ") + fileName;
    return QStringLiteral("📷 Image");
}

// Whether two files hold the same bytes, read in pieces.
bool sameFile(const QString& a, const QString& b) {
    QFile fa(a);
    QFile fb(b);
    // The sizes are compared first, so files of different length are told apart without reading
    // them. A file that cannot be opened counts as different, which makes persistSentMediaPath
    // choose another name instead of reusing the file.
    if (fa.size() != fb.size() || !fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly)) return false;
    QCryptographicHash ha(QCryptographicHash::Sha256);
    QCryptographicHash hb(QCryptographicHash::Sha256);
    return ha.addData(&fa) && hb.addData(&fb) && ha.result() == hb.result();
}

}  // namespace

QCoro::Task<bool> MessageService::sendVideoMessage(std::optional<QString> caption, QString conversationId,
                                                   QString filePath, MediaMessageOptions options) {
    auto send = std::make_shared<MediaSend>();
    send->kind = QStringLiteral("video");
    send->Kind = QStringLiteral("Video");
    send->member = QStringLiteral("sendVideoMessage");
    send->type = QStringLiteral("video");
    send->folder = QStringLiteral("video_messages");
    send->caption = std::move(caption);
    send->conversationId = std::move(conversationId);
    send->filePath = std::move(filePath);
    send->mimeType = QStringLiteral("video/mp4");
    // Read before options is moved away two steps further on.
    send->durationMs = options.durationMs;
    send->options = std::move(options);
    const bool sent = co_await sendMedia(send);
    co_return sent;
}

// Serves pictures and stickers. The type comes from the options while kind stays "image", so a
// sticker takes the same steps and folder as a picture.
QCoro::Task<bool> MessageService::sendImageMessage(std::optional<QString> caption, QString conversationId,
                                                   QString filePath, MediaMessageOptions options) {
    auto send = std::make_shared<MediaSend>();
    send->kind = QStringLiteral("image");
    send->Kind = QStringLiteral("Image");
    send->member = QStringLiteral("sendImageMessage");
    send->type = options.messageTypeOverride;
    send->folder = QStringLiteral("image_messages");
    send->caption = std::move(caption);
    send->conversationId = std::move(conversationId);
    // Has to be set before the MIME type is worked out, because that step reads the path back from
    // send.
    send->filePath = std::move(filePath);
    // A sticker keeps its fixed label; a picture is labelled by what the file holds.
    send->mimeType = send->type == u"image" ? imageMimeTypeOf(send->filePath) : QStringLiteral("image/jpeg");
    send->options = std::move(options);
    const bool sent = co_await sendMedia(send);
    co_return sent;
}

QCoro::Task<bool> MessageService::sendVoiceMessage(QString conversationId, std::chrono::microseconds duration,
                                                   QString filePath, QList<double> waveform, MediaMessageOptions options) {
    auto send = std::make_shared<MediaSend>();
    send->kind = QStringLiteral("voice");
    send->Kind = QStringLiteral("Voice");
    send->member = QStringLiteral("sendVoiceMessage");
    send->type = QStringLiteral("voice");
    send->folder = QStringLiteral("voice_messages");
    send->conversationId = std::move(conversationId);
    send->filePath = std::move(filePath);
    send->mimeType = QStringLiteral("audio/m4a");
    // Whole milliseconds, the rest cut off: 2345678 microseconds become 2345.
    send->durationMs = qint64(duration.count() / 1000);
    send->waveform = std::move(waveform);
    send->options = std::move(options);
    const bool sent = co_await sendMedia(send);
    co_return sent;
}

// fileName is the name the user sees and is stored as the original filename; filePath is where the
// bytes are read. The two need not match, and the MIME type is taken from the caller as given.
QCoro::Task<bool> MessageService::sendDocumentMessage(std::optional<QString> caption, QString conversationId,
                                                      QString fileName, QString filePath, QString mimeType,
                                                      MediaMessageOptions options) {
    auto send = std::make_shared<MediaSend>();
    send->kind = QStringLiteral("document");
    send->Kind = QStringLiteral("Document");
    send->member = QStringLiteral("sendDocumentMessage");
    send->type = QStringLiteral("document");
    send->folder = QStringLiteral("document_messages");
    send->caption = std::move(caption);
    send->conversationId = std::move(conversationId);
    send->fileName = std::move(fileName);
    send->filePath = std::move(filePath);
    send->mimeType = std::move(mimeType);
    send->options = std::move(options);
    const bool sent = co_await sendMedia(send);
    co_return sent;
}

namespace {

// The send holds the temporary files it reads (a compressed copy, an edited picture, a log
// slice) until it ends: the last holder of a file removes it, so a file that another send or
// the draft still needs stays, and one a failed row names stays for its resend.
std::vector<std::shared_ptr<TemporaryFileHold>> holdTemporaryFiles(const QStringList& files) {
    std::vector<std::shared_ptr<TemporaryFileHold>> holds;
    for (const QString& file : files) {
        if (auto hold = temporary_files::hold(file)) holds.push_back(std::move(hold));
    }
    return holds;
}

}  // namespace

// The frame around a media send. It fixes the id, marks the send as in flight and holds the
// temporary files, then runs the steps. An exception that escapes them leads to mediaSafetyNet, so
// true means either that the upload was enqueued or that a failed row was saved for a retry.
QCoro::Task<bool> MessageService::sendMedia(std::shared_ptr<MediaSend> send) {
    auto alive = alive_;
    // A given id may belong to a row that already exists, which sendMediaSteps then treats as a
    // retry. The safety net uses the same id, so both speak of one message.
    send->messageId = send->options.providedMessageId.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // The mark and the holds live as long as this frame, so they also cover the safety net, which
    // still reads the file.
    const InFlightSends::Mark mark(mediaSendsInFlight_, alive, send->messageId);
    const auto holds = holdTemporaryFiles({send->filePath, send->options.thumbnailPath.value_or(QString())});
    // The error is carried out of the handler as text because C++ does not allow co_await inside a
    // catch block, and the safety net has to be awaited.
    std::optional<QString> escaped;
    try {
        const bool sent = co_await sendMediaSteps(send);
        co_return sent;
    } catch (...) {
        escaped = core::currentExceptionText();
    }
    // Comes before the safety net, which is a member and needs a living service.
    if (!*alive) co_return false;
    Logger::error(QStringLiteral("❌ Send ") + send->kind + QStringLiteral(" message completely failed: ") + *escaped);
    const bool saved = co_await mediaSafetyNet(send);
    co_return saved;
}

// Finds the signed-in user, stores a new row or resets the existing one, then has the file
// prepared under the semaphore and turns the outcome into the row's status. After each wait that
// could outlast the service, alive is checked before a member is touched again.
QCoro::Task<bool> MessageService::sendMediaSteps(std::shared_ptr<MediaSend> send) {
    auto alive = alive_;
    // Taken before the first wait, so the later status writes are tied to the account that began
    // the send and not to whichever is signed in when a wait ends.
    AccountSessionTag owner = statusManager_->ownerNow();
    // A reference into the shared send, which this frame keeps alive, so it holds across the
    // waits.
    const QString& id = send->messageId;
    std::optional<QString> signedIn = currentUserId();
    if (!signedIn) {
        // The session as it was before the wait. It is compared afterwards to tell the same
        // account coming back from another one signing in.
        const std::shared_ptr<ChatSession> session = ChatSession::current();
        Logger::warning(send->member + QStringLiteral(": Auth transiently null — waiting for restore..."));
        signedIn = co_await waitForAuth();
        if (!*alive) co_return false;
        if (!signedIn) {
            Logger::error(QStringLiteral("❌ Cannot send ") + send->kind + QStringLiteral(" message: No authenticated user"));
            co_return false;
        }
        // A send begun with no one signed in never takes the next account as its owner.
        if (!session || !ChatSession::stillCurrent(session) || session->account().owner() != *signedIn) {
            Logger::warning(send->member + QStringLiteral(": no session of the account signed in meanwhile — nothing "
                                                          "stored or sent: ") + id);
            co_return false;
        }
        // The first tag was taken while no user was known. It is renewed only now, after the
        // session has proved to be that of the restored user.
        owner = statusManager_->ownerNow();
        Logger::info(send->member + QStringLiteral(": Auth restored after waiting"));
    }
    const QString userId = *signedIn;
    const QString first = send->kind == u"video"   ? QStringLiteral("🎬 Sending video message to conversation ")
                          : send->kind == u"image" ? QStringLiteral("📷 Sending image message to conversation ")
                          : send->kind == u"voice" ? QStringLiteral("🎤 Sending voice message to conversation ")
                                                   : QStringLiteral("📄 Sending document message to conversation ");
    Logger::info(first + send->conversationId + QStringLiteral(" with ID: ") + id);
    // The caption is the user's text: only whether there is one, and its length, is logged.
    const QString captionNote = send->caption && !send->caption->isEmpty()
                                    ? QStringLiteral("present (") + QString::number(send->caption->size()) +
                                          QStringLiteral(" chars)")
                                    : QStringLiteral("No caption");
    if (send->kind == u"video") {
        Logger::info(QStringLiteral("📹 Caption: ") + captionNote + QStringLiteral(", Duration: ") +
                     QString::number(send->durationMs.value_or(0)) + QStringLiteral("ms, Size: ") +
                     QString::number(send->options.fileSizeBytes.value_or(0)) + QStringLiteral("bytes"));
    } else if (send->kind == u"voice") {
        Logger::info(QStringLiteral("📊 Duration: ") + QString::number(send->durationMs.value_or(0) / 1000) +
                     QStringLiteral("s, Waveform points: ") + QString::number(send->waveform.size()));
    } else if (send->kind == u"document") {
        Logger::info(QStringLiteral("📁 Filename: ") + send->fileName + QStringLiteral(", MIME: ") + send->mimeType +
                     QStringLiteral(", Caption: ") + captionNote);
    }

    // A row with this id means a retry. It is looked up before anything is written, since the row
    // stored further down would make a first send look like a retry.
    const auto existing = databaseService_.getMessageById(id);
    if (existing) {
        Logger::info(QStringLiteral("🔄 RETRY: ") + send->Kind +
                     QStringLiteral(" message already exists, cleaning up encryption data first"));
        // The file is encrypted again below, so what belonged to the former ciphertext must not
        // stay beside the new one.
        cleanupEncryptionData(id);
    }
    const Chat chat = co_await databaseService_.getOrCreateChatForConversation(send->conversationId, userId);
    if (!*alive) co_return false;
    // Videos and documents start with an upload status of "pending" and a progress of 0; images
    // and voice messages are stored without either.
    const bool resetsUpload = send->kind == u"video" || send->kind == u"document";
    if (existing) {
        Logger::info(QStringLiteral("🔄 RETRY: Resetting message status to sending for: ") + id);
        // A retry keeps the stored row and changes its state only: caption, media path, time and
        // sequence number stay as first written, so the message keeps its place.
        co_await updateMessageStatus(owner, id, QStringLiteral("sending"));
        if (!*alive || !statusManager_->stillOwns(owner)) co_return false;
        if (resetsUpload) {
            // prepareAndEnqueue reads this status before it touches the file. A "cancelled" left
            // from the earlier try would make it give up the new one.
            databaseService_.updateMessageUploadStatus(id, QStringLiteral("pending"));
            Logger::info(QStringLiteral("🔄 RETRY: Reset uploadStatus to pending for: ") + id);
        }
    } else {
        // This path is for the row. The encryption further on still reads send->filePath, so the
        // upload does not depend on whether the copy succeeded.
        const QString mediaPath = co_await persistSentMediaPath(send->filePath, send->folder);
        if (!*alive) co_return false;
        std::optional<QString> thumbnail;
        if (send->options.thumbnailPath && !send->options.thumbnailPath->isEmpty()) {
            thumbnail = co_await persistSentMediaPath(*send->options.thumbnailPath, send->folder);
            if (!*alive) co_return false;
        }
        const auto device = co_await thisDeviceId(userId);
        // The copy and the device lookup wait on workers: the row goes only to the account
        // that sent it.
        if (!*alive || !statusManager_->stillOwns(owner)) co_return false;
        // One moment is used for the row and for the chat's last message, so the two cannot show
        // different times.
        const core::DateTime now = core::DateTime::now();
        const qint64 sequence = databaseService_.getNextSequenceNumber();
        auto row = newLocalRow(id, chat.id, userId, send->type, QStringLiteral("sending"), QString(), now, sequence);
        row.reactions = QString();
        row.linkPreviews = QString();
        if (device) row.originDeviceId = *device;
        // A voice message has no caption and stores an empty text.
        row.content = send->kind == u"voice" ? QString() : send->caption.value_or(QString());
        row.mediaPath = mediaPath;
        row.mediaMimeType = send->mimeType;
        const QFileInfo file(send->filePath);
        // A video's size comes from the options alone, and an absent value stays unset. Images and
        // documents can take theirs from the file.
        if (send->kind == u"video") {
            if (send->options.fileSizeBytes) row.mediaSize = *send->options.fileSizeBytes;
            if (send->durationMs) row.mediaDuration = *send->durationMs;
            if (thumbnail) row.videoThumbnailPath = *thumbnail;
            if (send->options.videoDimensions) {
                row.videoDimensions = QString::fromUtf8(QJsonDocument(*send->options.videoDimensions).toJson(QJsonDocument::Compact));
            }
        } else if (send->kind == u"image") {
            if (file.isFile()) row.mediaSize = file.size();
            if (send->options.originalFilename && !send->options.originalFilename->isEmpty()) {
                row.originalFilename = *send->options.originalFilename;
            }
        } else if (send->kind == u"voice") {
            // Relies on sendVoiceMessage having set the duration; the optional is not checked
            // here.
            row.mediaDuration = *send->durationMs;
            QJsonArray points;
            // The points are stored as a compact JSON array, for example [0.25,0.5].
            for (double p : send->waveform) points.append(p);
            row.waveformData = QString::fromUtf8(QJsonDocument(points).toJson(QJsonDocument::Compact));
        } else {
            row.originalFilename = send->fileName;
            // A given size of at least 1 wins, then the size of the file, then whatever was given.
            // With 0 given and a file of 2048 bytes the row says 2048; with 0 given and no file it
            // says 0; with neither the size stays unset.
            const qint64 given = send->options.fileSize.value_or(0);
            if (given >= 1) {
                row.mediaSize = given;
            } else if (file.isFile()) {
                row.mediaSize = file.size();
            } else if (send->options.fileSize) {
                row.mediaSize = *send->options.fileSize;
            }
            row.encryptionStatus = QStringLiteral("none");
            row.isEncrypted = false;
        }
        const auto& o = send->options;
        if (o.replyToMessageId) row.replyToMessageId = *o.replyToMessageId;
        // Cut by the same function that appendEncryptedReply uses, so the stored preview and the
        // one sent encrypted are the same text.
        if (o.replyPreviewContent) row.replyPreview = cutReplyPreview(*o.replyPreviewContent);
        if (o.replyMediaPath) row.replyMediaPath = *o.replyMediaPath;
        if (o.replyMessageType) row.replyMessageType = *o.replyMessageType;
        row.isForwarded = o.isForwarded;
        row.forwardCount = qint64(o.forwardCount);
        if (o.forwardedFrom) row.forwardedFrom = *o.forwardedFrom;
        if (resetsUpload) {
            row.uploadStatus = QStringLiteral("pending");
            row.uploadProgress = 0.0;
        }
        // Built from the options as sent, before the write, and stored as text with the chat.
        const QString preview = previewFor(o, send->type, send->caption, send->fileName);
        const QString chatId = chat.id;
        // The values are captured by copy because retryOnDbLock may run the write more than once,
        // and a second run must store the same row.
        std::function<bool()> write = [row, chatId, id, preview, userId, now] {
            ChatDatabase& db = ChatSession::requireDb();
            // The row and the chat's last message are written in one transaction. Otherwise a
            // failure between them could leave the chat list without the new message.
            db.transaction([&] {
                db.sendMessage(row);
                db.updateChatLastMessage(chatId, id, preview, userId, now, QStringLiteral("sending"));
            });
            return true;
        };
        co_await retryOnDbLock<bool>(std::move(write));
        if (!*alive) co_return false;
        initializeMessageStatus(id);
        Logger::info(QStringLiteral("💾 ") + send->Kind + QStringLiteral(" message saved locally with \"sending\" status: ") + id);
    }

    // The job holds the send through a shared pointer and the user and owner by value, so it does
    // not depend on references while it waits for its turn.
    std::function<QCoro::Task<int>()> job = [this, send, userId, owner]() { return prepareAndEnqueue(send, userId, owner); };
    // prepareAndEnqueue answers 1 or 0; the handlers below add -1 for a network lapse and -2 for
    // any other error. The number also carries the result out of the handlers, where nothing can
    // be awaited.
    int outcome = 0;
    try {
        outcome = co_await OutgoingMediaSemaphore::instance().run<int>(std::move(job));
    } catch (const TransientNetworkException& e) {
        // The row is left at "sending" and the callback is told, so a lapse of the network does
        // not appear to the user as a failed message.
        outcome = -1;
        if (*alive) {
            Logger::warning(QStringLiteral("🌐 ") + send->Kind + QStringLiteral(" send deferred (offline): ") +
                            QString::fromUtf8(e.what()) + QStringLiteral(" — keeping message ") + id +
                            QStringLiteral(" as `sending` for auto-retry on reconnect"));
            if (onSendDeferred_) onSendDeferred_();
        }
    } catch (...) {
        outcome = -2;
        if (*alive) {
            const QString error = core::currentExceptionText();
            Logger::error(QStringLiteral("❌ ") + send->Kind + QStringLiteral(" encryption/upload enqueue failed: ") + error);
            // The reason is kept under the message id before the status changes to "failed" below.
            send_failure_reason::record(id, error);
        }
    }
    if (!*alive) co_return false;
    // Only -2 is written here. For 0 prepareAndEnqueue has already set the status itself, or has
    // stopped because the account or service is gone, and -1 must stay "sending".
    if (outcome == -2) co_await updateMessageStatus(owner, id, QStringLiteral("failed"));
    // Answers false instead of throwing: the row exists by now, so the safety net in sendMedia has
    // nothing left to save.
    if (outcome != 1) co_return false;
    Logger::info(QStringLiteral("✅ ") + send->Kind + QStringLiteral(" message enqueued for background upload: ") + id);
    Logger::info(QStringLiteral("📤 Upload will complete in background, then insert to Supabase"));
    co_return true;
}

// 1: enqueued; 0: refused (the row says why).
QCoro::Task<int> MessageService::prepareAndEnqueue(std::shared_ptr<MediaSend> send, QString userId, AccountSessionTag owner) {
    auto alive = alive_;
    // After each wait the send goes on only for the account that started it: the folder, the
    // row and the upload are that account's.
    const auto ended = [this, &alive, &owner] { return !*alive || !statusManager_->stillOwns(owner); };
    const QString id = send->messageId;
    std::optional<QString> recipient = send->options.recipientId;
    // A recipient given by the caller saves the server read.
    if (!recipient) recipient = co_await getRecipientFromConversation(send->conversationId, userId);
    if (ended()) co_return 0;
    const bool isGroup = co_await isGroupConversation(send->conversationId);
    if (ended()) co_return 0;
    // A group is encrypted with its group key and needs no single recipient. A direct conversation
    // without one cannot be encrypted, so it ends here before the file is read.
    if (!isGroup && !recipient) {
        Logger::warning(QStringLiteral("⚠️ No recipient key found - marking as failed (user can retry manually)"));
        co_await updateMessageStatus(owner, id, QStringLiteral("failed"));
        co_return 0;
    }
    // The row is read afresh because a cancel arrives through its upload status while this
    // coroutine waits. The same question is asked again once the file is encrypted, as that can
    // take long.
    const auto before = databaseService_.getMessageById(id);
    if (before && before->uploadStatus == QStringLiteral("cancelled")) {
        Logger::info(QStringLiteral("⛔ Send cancelled before file read: ") + id);
        co_await updateMessageStatus(owner, id, QStringLiteral("failed"));
        co_return 0;
    }
    // Nothing goes up that the storage would refuse: the table of media sizes decides first.
    const std::optional<QString> tooLarge = media_size_limits::refusalFor(send->type, QFileInfo(send->filePath).size());
    if (tooLarge) {
        Logger::warning(QStringLiteral("⛔ ") + send->Kind + QStringLiteral(" not uploaded: ") + *tooLarge);
        // The reason goes into the row with the upload status, and the message status follows
        // separately, so both say failed.
        databaseService_.updateMessageUploadStatus(id, QStringLiteral("failed"), UploadStatusUpdate{{}, {}, *tooLarge});
        co_await updateMessageStatus(owner, id, QStringLiteral("failed"));
        co_return 0;
    }
    // Fractions of 1: this shows 10 percent, and 0.5 after the encryption shows 50. The bytes have
    // not started to go up at either point.
    updateMessageProgress(id, 0.1);
    Logger::info(QStringLiteral("📊 ") + upper(send->kind) + QStringLiteral(": Progress 10% - Starting file-to-file encryption..."));
    co_await MediaPathResolver::ensureInitialized();
    if (ended()) co_return 0;
    const QString folder = MediaPathResolver::documentsPath() + QStringLiteral("/temp_uploads");
    // A throw here, like any other in this method apart from a network lapse, becomes outcome -2
    // in sendMediaSteps and marks the message as failed.
    if (!platform::ensurePrivateFolder(folder)) throw std::runtime_error(("cannot create " + folder).toStdString());
    // Named by the message id, so two messages never share an upload file and a retry of one
    // message writes to the same path.
    const QString uploadFile = folder + QLatin1Char('/') + id + QStringLiteral(".enc");
    const std::optional<QString> caption = send->kind == u"voice" ? std::nullopt : send->caption;
    const auto metaData = co_await prepareOutgoingMediaFile(send->conversationId, userId, recipient, send->filePath, id,
                                                            send->options.replyPreviewContent, uploadFile, caption);
    // The file was encrypted for an account that is no longer the one in use, so the ciphertext is
    // removed instead of being left behind with no upload to claim it.
    if (ended()) {
        QFile::remove(uploadFile);
        co_return 0;
    }
    // Still possible although a recipient was checked above: prepareOutgoingMediaFile drops the
    // cached group answer and asks again, and a conversation first taken for a group may now count
    // as a direct one without a recipient.
    if (!metaData) {
        Logger::warning(QStringLiteral("⚠️ No recipient key found - marking as failed (user can retry manually)"));
        co_await updateMessageStatus(owner, id, QStringLiteral("failed"));
        co_return 0;
    }
    const auto after = databaseService_.getMessageById(id);
    if (after && after->uploadStatus == QStringLiteral("cancelled")) {
        Logger::info(QStringLiteral("⛔ Send cancelled after encryption: ") + id);
        co_await updateMessageStatus(owner, id, QStringLiteral("failed"));
        QFile::remove(uploadFile);
        co_return 0;
    }
    Logger::info(QStringLiteral("✅ STATE: Media prepared for upload (metadata saved where applicable)"));
    updateMessageProgress(id, 0.5);
    Logger::info(QStringLiteral("📊 ") + upper(send->kind) + QStringLiteral(": Progress 50% - Preparing background upload..."));
    // The path is built from type, user and message id alone, so a retry of the same message aims
    // at the same object.
    const QString objectPath = BackgroundUploadManager::storagePath(send->type, userId, id);
    const QString url = BackgroundUploadManager::buildSupabaseUploadUrl(objectPath);
    Logger::info(QStringLiteral("🔑 Upload URL built"));
    const std::optional<QString> taskId =
        co_await BackgroundUploadManager::instance().startMediaUpload(*metaData, uploadFile, send->type, id, url);
    if (!*alive) co_return 0;
    // No task id means that no upload was enqueued. The throw lets sendMediaSteps record the
    // reason and mark the row as failed.
    if (!taskId) throw std::runtime_error("Failed to enqueue upload task");
    Logger::info(QStringLiteral("✅ ") + send->Kind + QStringLiteral(" upload enqueued with task ID: ") + *taskId);
    Logger::info(QStringLiteral("📤 Upload continues in background - returning immediately!"));
    co_return 1;
}

std::optional<QString> MessageService::mediaStorageBucketPath(const QString& messageId, const QString& type,
                                                             const QString& userId) {
    const QString path = storagePathFor(type, userId, messageId);
    // An empty path is turned into no value, so the caller has one way to see that there is no
    // place in storage.
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

// Posts a file that is already encrypted and throws when there is no session with a token. Nothing
// is written to a row here.
QCoro::Task<> MessageService::uploadEncryptedFileStreaming(QString encryptedFilePath, QString objectPath) {
    // The order matters: the client is asked for only once it is initialized, and the session is
    // tested before its token is read.
    const bool signedIn = supabase::SupabaseClient::isInitialized() &&
                          supabase::SupabaseClient::instance().auth().currentSession() &&
                          !supabase::SupabaseClient::instance().auth().currentSession()->accessToken.isEmpty();
    if (!signedIn) throw std::runtime_error("No active session — cannot upload rewrapped media");
    const supabase::SupabaseClient& client = supabase::SupabaseClient::instance();
    const QUrl url(BackgroundUploadManager::buildSupabaseUploadUrl(objectPath));
    // The backend's gateway wants the project key beside the user's token.
    streaming_upload::Headers headers{
        {QByteArrayLiteral("authorization"), QByteArrayLiteral("Bearer ") + client.auth().currentSession()->accessToken.toUtf8()},
        {QByteArrayLiteral("apikey"), client.anonKey().toUtf8()},
        {QByteArrayLiteral("content-type"), QByteArrayLiteral("application/octet-stream")}};
    co_await streaming_upload::postFile(url, std::move(headers), std::move(encryptedFilePath));
}

// Encrypts the file into outputPath and gathers the metadata the upload carries with it: first the
// file's own, then the reply preview, then the caption. Direct and group conversations differ in
// the key, and the three parts of one message are sealed for the same reader. No value means a
// direct conversation without a recipient; other failures are thrown.
QCoro::Task<std::optional<core::OrderedJsonObject>> MessageService::prepareOutgoingMediaFile(
    QString conversationId, QString userId, std::optional<QString> recipientId, QString sourcePath, QString messageId,
    std::optional<QString> replyPreview, QString outputPath, std::optional<QString> captionContent) {
    // The new IV and tag go into the row of the account that prepares the file: one that shares
    // the message's id keeps its own.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    // The answer decides which key is used, so it is not taken from the cache.
    invalidateGroupConversationCache(conversationId);
    const bool isGroup = co_await isGroupConversation(conversationId);
    auto encryption = deps_.encryption();
    auto files = deps_.mediaCrypto();
    if (!isGroup) {
        if (!recipientId) co_return std::nullopt;
        const EncryptedData sealed =
            co_await files->encryptFileToFile(conversationId, userId, sourcePath, outputPath, *recipientId);
        // While the file was encrypted another account may have come in, and the database service
        // would then reach its data. In that case the write is skipped; the caller finds the
        // change of owner itself and drops the file.
        if (ChatSession::stillCurrent(session)) databaseService_.updateMessageEncryptionMetadata(messageId, sealed.iv, sealed.authTag);
        core::OrderedJsonObject map = MediaFileCrypto::toJsonMediaMetadata(sealed);
        co_await appendEncryptedReply(conversationId, userId, recipientId, encryption, std::nullopt, &map, replyPreview);
        co_await appendEncryptedCaption(captionContent, conversationId, userId, recipientId, encryption, std::nullopt,
                                        messageId, &map, session);
        co_return map;
    }
    // This check and the next throw outside the try block, so a library or keys that are not ready
    // do not show up in the log as a failed group encryption.
    if (!deps_.chatLibraryInitialized()) throw StateError(QString::fromUtf8(ChatLibraryState::kNotInitialized));
    const bool hasKeys = co_await encryption->hasUserKeys(userId);
    if (!hasKeys) throw StateError(QStringLiteral("Cannot send group media: device keys not yet available"));
    try {
        // Key and epoch come from one call and are used together for file, reply and caption, so
        // the epoch in the metadata is that of the key that sealed them.
        GroupSendKey key = co_await encryption->ensureGroupEncryptionForSend(userId, conversationId);
        crypto::SecureBytes fileKey = key.groupKey;
        const EncryptedData sealed = co_await files->encryptFileToFileWithGroupKey(fileKey, sourcePath, outputPath);
        if (ChatSession::stillCurrent(session)) databaseService_.updateMessageEncryptionMetadata(messageId, sealed.iv, sealed.authTag);
        core::OrderedJsonObject map = MediaFileCrypto::toJsonMediaMetadata(sealed);
        map.insert(QStringLiteral("groupEncryptionEpoch"), key.epoch);
        co_await appendEncryptedReply(conversationId, userId, std::nullopt, encryption, key.groupKey, &map, replyPreview);
        co_await appendEncryptedCaption(captionContent, conversationId, userId, std::nullopt, encryption, key.groupKey,
                                        messageId, &map, session);
        co_return map;
    } catch (const TransientNetworkException&) {
        // Both handlers pass the exception on unchanged. This one merely keeps a network lapse out
        // of the error log; sendMediaSteps still recognises its type and leaves the message at
        // "sending".
        throw;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Group media E2EE failed for ") + conversationId + QStringLiteral(" — failing send: ") +
                      core::currentExceptionText());
        throw;
    }
}

// Seals the caption under keys of its own in the metadata and stores the same ciphertext in the
// row. A caption is either sent or the whole send fails; it is never dropped in silence.
QCoro::Task<> MessageService::appendEncryptedCaption(std::optional<QString> caption, QString conversationId, QString userId,
                                                     std::optional<QString> recipientId,
                                                     std::shared_ptr<EncryptionService> encryption,
                                                     std::optional<crypto::SecureBytes> groupKey, QString messageId,
                                                     core::OrderedJsonObject* map, std::shared_ptr<ChatSession> session) {
    // The marker is taken off before the test, so a caption that holds nothing else counts as
    // empty.
    const QString text = view_once_marker::stripVelmViewOnceMarker(caption);
    if (text.isEmpty()) {
        // The stored values are cleared, so a retry without a caption does not keep the ciphertext
        // of an earlier try.
        if (ChatSession::stillCurrent(session)) databaseService_.updateMessageCaptionCiphertext(messageId, std::nullopt, std::nullopt);
        co_return;
    }
    const auto sealed = co_await encryptShortTextForMediaRow(conversationId, userId, recipientId, encryption, groupKey, text);
    if (!sealed) throw StateError(QStringLiteral("Caption encryption produced no ciphertext for ") + messageId);
    map->insert(QStringLiteral("captionEncrypted"), sealed->encryptedContent);
    map->insert(QStringLiteral("captionIv"), sealed->iv);
    if (ChatSession::stillCurrent(session)) databaseService_.updateMessageCaptionCiphertext(messageId, sealed->encryptedContent, sealed->iv);
}

// Adds the quoted text to the metadata. Unlike the caption it is an extra: with no preview, or no
// ciphertext for it, the map stays as it was and the send goes on.
QCoro::Task<> MessageService::appendEncryptedReply(QString conversationId, QString userId, std::optional<QString> recipientId,
                                                   std::shared_ptr<EncryptionService> encryption,
                                                   std::optional<crypto::SecureBytes> groupKey, core::OrderedJsonObject* map,
                                                   std::optional<QString> replyPreview) {
    if (!replyPreview || replyPreview->isEmpty()) co_return;
    const QString text = cutReplyPreview(*replyPreview);
    const auto sealed = co_await encryptShortTextForMediaRow(conversationId, userId, recipientId, encryption, groupKey, text);
    if (!sealed) co_return;
    map->insert(QStringLiteral("replyEncrypted"), sealed->encryptedContent);
    map->insert(QStringLiteral("replyIv"), sealed->iv);
    // The key is present whenever the reply is: a missing tag is written as JSON null.
    map->insert(QStringLiteral("replyAuthTag"), sealed->authTag ? QJsonValue(*sealed->authTag) : QJsonValue());
}

// The group key, when there is one, decides the way; otherwise the text is sealed for the one
// recipient. The group callers pass no recipient id, so the key must not be left out for them. An
// empty text gives no value and is not encrypted.
QCoro::Task<std::optional<EncryptedData>> MessageService::encryptShortTextForMediaRow(
    QString conversationId, QString userId, std::optional<QString> recipientId,
    std::shared_ptr<EncryptionService> encryption, std::optional<crypto::SecureBytes> groupKey, QString text) {
    if (text.isEmpty()) co_return std::nullopt;
    if (groupKey) {
        crypto::SecureBytes key = *groupKey;
        const EncryptedData sealed = co_await encryption->encryptGroupMessage(text, key);
        co_return sealed;
    }
    const EncryptedData sealed =
        co_await encryption->encryptMessage(text, userId, recipientId.value_or(QString()), conversationId);
    co_return sealed;
}

// Gives the path to store in the row and copies the file into the account's folder when it lies
// elsewhere. It does not let a failure out: the answer then names the original file, and the send
// goes on.
QCoro::Task<QString> MessageService::persistSentMediaPath(QString path, QString folderName) {
    if (path.isEmpty()) co_return path;
    // Web addresses and relative paths are already in the form a row stores and are returned
    // untouched.
    if (path.startsWith(QStringLiteral("http")) || QFileInfo(path).isRelative()) co_return path;
    // The copy goes into the folder of the account that sends it.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    try {
        co_await MediaPathResolver::ensureInitialized();
        // The documents path belongs to the session, and the wait may have brought another account
        // in. The throw lands in the handler below, so nothing is copied into the wrong folder.
        ChatSession::requireStillCurrent(session);
        const QString support = MediaPathResolver::documentsPath();
        // A file already below the folder needs no second copy, and a missing one cannot be
        // copied; both just have their path made relative.
        if (path.startsWith(support) || !QFileInfo::exists(path)) co_return MediaPathResolver::toRelative(path);
        const QString folder = support + QLatin1Char('/') + folderName;
        struct Copied {
            QString path;
            bool made = false;
        };
        // A video can be large: the comparing and the copy run on a worker.
        auto copying = [path, folder]() {
            if (!platform::ensurePrivateFolder(folder)) throw std::runtime_error(("cannot create " + folder).toStdString());
            const QFileInfo source(path);
            Copied out{folder + QLatin1Char('/') + source.fileName()};
            // A different file of the same name gets a name of its own; the same file is kept once.
            for (int n = 1; QFileInfo::exists(out.path) && !sameFile(out.path, path); ++n) {
                // If a.jpg is taken by other bytes, a_1.jpg is tried, then a_2.jpg. The number
                // goes before the last suffix alone, so archive.tar.gz becomes archive.tar_1.gz,
                // and a name without a suffix such as notes becomes notes_1.
                out.path = folder + QLatin1Char('/') + source.completeBaseName() + QLatin1Char('_') + QString::number(n) +
                           (source.suffix().isEmpty() ? QString() : QLatin1Char('.') + source.suffix());
            }
            // The loop ends either at a free name or at a file with the same bytes. Only the free
            // name needs a copy.
            if (!QFileInfo::exists(out.path)) {
                // The copy takes the user's file's mode; the account's copy is its own alone.
                if (!QFile::copy(path, out.path) || !platform::tightenIfExists(out.path)) {
                    // A copy whose permissions could not be tightened counts as failed too, and
                    // the row then keeps the original path.
                    throw std::runtime_error("copy failed");
                }
                out.made = true;
            }
            return out;
        };
        const Copied copy = co_await core::runOnWorker(std::move(copying));
        // A file found to be there already is reused without a log line.
        if (copy.made) {
            Logger::info(QStringLiteral("PERSIST_MEDIA: copied sent media → ") + folderName + QLatin1Char('/') +
                         QFileInfo(copy.path).fileName());
        }
        co_return MediaPathResolver::toRelative(copy.path);
    } catch (...) {
        Logger::warning(QStringLiteral("PERSIST_MEDIA: failed for ") + path + QStringLiteral(" (") + folderName +
                        QStringLiteral("): ") + core::currentExceptionText() + QStringLiteral(" — storing relativized original"));
    }
    co_return MediaPathResolver::toRelative(path);
}

// Progress is for display, so a failed write is logged and swallowed: thrown on, it would mark a
// sound send as failed.
void MessageService::updateMessageProgress(const QString& messageId, double fraction) {
    try {
        databaseService_.updateMessageUploadProgress(messageId, fraction);
        Logger::info(QStringLiteral("📊 PHASE 4: Updated progress for ") + messageId + QStringLiteral(": ") +
                     QString::number(fraction * 100, 'f', 0) + QStringLiteral("%"));
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ PHASE 4: Failed to update progress for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

// The last resort after an exception escaped the steps: it tries to store the message as a failed
// row that the user can resend, and answers true when that worked. If storing fails as well, the
// message goes to the pending queue and the answer is false.
QCoro::Task<bool> MessageService::mediaSafetyNet(std::shared_ptr<MediaSend> send) {
    auto alive = alive_;
    // Held from the start and compared again before the database is used, so the failed row is not
    // stored with an account that signed in during one of the waits.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    QString netError;
    try {
        std::optional<QString> userId = currentUserId();
        // The sign-in may be what failed, so the stored user id stands in. With neither, there is
        // no owner for a row, and the method ends without saving or queueing.
        if (!userId) userId = co_await deps_.storedUserId();
        if (!*alive || !userId) co_return false;
        ChatSession::requireStillCurrent(session);
        const Chat chat = co_await databaseService_.getOrCreateChatForConversation(send->conversationId, *userId);
        if (!*alive) co_return false;
        ChatSession::requireStillCurrent(session);
        const QString mediaPath = co_await persistSentMediaPath(send->filePath, send->folder);
        if (!*alive) co_return false;
        const auto device = co_await thisDeviceId(*userId);
        if (!*alive) co_return false;
        ChatSession::requireStillCurrent(session);
        const qint64 sequence = databaseService_.getNextSequenceNumber();
        // Stored under the id of the send, so a later retry with that id finds this row and resets
        // it. The status is "failed" from the beginning, because no upload is under way.
        auto row = newLocalRow(send->messageId, chat.id, *userId, send->type, QStringLiteral("failed"),
                               QStringLiteral("[]"), core::DateTime::now(), sequence);
        if (device) row.originDeviceId = *device;
        row.content = send->kind == u"voice" ? QString() : send->caption.value_or(QString());
        row.mediaPath = mediaPath;
        if (send->durationMs) row.mediaDuration = *send->durationMs;
        if (send->kind == u"document") {
            row.originalFilename = send->fileName;
            row.mediaMimeType = send->mimeType;
        }
        row.isForwarded = false;
        row.forwardCount = 0;
        // Writes to the database of the held session directly, not to whichever is current by now.
        ChatSession::dbOf(session).sendMessage(row);
        Logger::info(QStringLiteral("SAFETY NET: Saved failed ") + send->kind + QStringLiteral(" message to DB — user can retry"));
        co_return true;
    } catch (...) {
        // Kept as text for the same reason as in sendMedia: the queue call below has to be awaited
        // outside the handler.
        netError = core::currentExceptionText();
    }
    if (!*alive) co_return false;
    Logger::error(QStringLiteral("SAFETY NET: Could not save failed ") + send->kind + QStringLiteral(" message: ") + netError);
    const QString queuedContent = send->kind == u"voice" ? QString() : send->caption.value_or(QString());
    // The queue receives the path as the caller gave it, since the copy in the account's folder
    // may be the step that failed.
    co_await saveToPendingQueue(queuedContent, send->conversationId, send->messageId, send->type, send->filePath);
    co_return false;
}

QCoro::Task<bool> MessageService::reencryptTextMessageInPlaceAfterDecryptFailure(QString messageId) {
    // The repair is a function set from elsewhere. While none is set the answer is false, which
    // tells the caller that nothing was repaired.
    if (!inPlaceRepair_.text) co_return false;
    auto repairing = inPlaceRepair_.text(std::move(messageId));
    const bool repaired = co_await std::move(repairing);
    co_return repaired;
}

QCoro::Task<bool> MessageService::reencryptMediaMessageInPlaceAfterDecryptFailure(QString messageId) {
    // Media have a function of their own, tested separately, so one kind can be repaired while the
    // other has no function set.
    if (!inPlaceRepair_.media) co_return false;
    auto repairing = inPlaceRepair_.media(std::move(messageId));
    const bool repaired = co_await std::move(repairing);
    co_return repaired;
}

}  // namespace velm::chat
