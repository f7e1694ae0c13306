// GIFs, stickers and forwarding. A GIF is a small JSON text sent through the text
// pipeline; a sticker is copied into the application's own folder and sent as an image; a
// forward sends a copy of a stored message to each target through the send member of its
// kind, with its media read only from the application's own folders.
#include "velm_chat/services/messaging/message_service.h"
#include "core/json_number.h"

#include "core/async.h"
#include "platform/private_files.h"
#include "core/ordered_json.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/transfer/forward_media.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/view_once_marker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cmath>

namespace velm::chat {

namespace {

// The origin is the message being forwarded now, not an origin that message may itself carry. When
// B forwards A's message and C then forwards B's copy, C's copy names B's message and
// conversation.
QString forwardedFromJson(const Message& source) {
    core::OrderedJsonObject from;
    from.insert(QStringLiteral("senderId"), source.senderId);
    from.insert(QStringLiteral("originalMessageId"), source.id);
    from.insert(QStringLiteral("originalConversationId"), source.conversationId);
    return QString::fromUtf8(from.toJson());
}

std::optional<int> wholeNumber(const QJsonValue& value) { return core::jsonInteger<int>(value); }

}  // namespace

// The keys url, preview, w and h are the ones forwardToConversation reads back, so both places
// must change together. A missing value leaves its key out: a call with a url, no preview and 320
// by 240 gives an object with url, w and h.
QCoro::Task<bool> MessageService::sendGifMessage(QString conversationId, QString url, std::optional<QString> previewUrl,
                                                 std::optional<int> width, std::optional<int> height) {
    core::OrderedJsonObject gif;
    gif.insert(QStringLiteral("url"), url);
    if (previewUrl) gif.insert(QStringLiteral("preview"), *previewUrl);
    if (width) gif.insert(QStringLiteral("w"), *width);
    if (height) gif.insert(QStringLiteral("h"), *height);
    SendOptions options;
    options.messageType = QStringLiteral("gif");
    const bool sent = co_await sendMessage(QString::fromUtf8(gif.toJson()), std::move(conversationId), std::move(options));
    co_return sent;
}

QCoro::Task<bool> MessageService::sendStickerMessage(QString conversationId, QString stickerPath) {
    // This is no coroutine: it hands back the task of the other overload, and the arguments are
    // moved into that coroutine's own parameters, so nothing in this frame has to outlive the
    // call.
    return sendStickerMessage(std::move(conversationId), std::move(stickerPath), MediaSendOptions());
}

QCoro::Task<bool> MessageService::sendStickerMessage(QString conversationId, QString stickerPath,
                                                     MediaSendOptions options) {
    const QString messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The path that is finally sent. It moves to the copy as the last step of the try block, so
    // after a failure at any earlier step it still names the file the caller gave.
    QString chosen = stickerPath;
    if (!QFileInfo::exists(stickerPath)) {
        Logger::warning(QStringLiteral("sendStickerMessage: source file missing, falling back to original path: ") +
                        stickerPath);
    } else {
        try {
            co_await MediaPathResolver::ensureInitialized();
            const QString folder = MediaPathResolver::documentsPath() + QStringLiteral("/sent_stickers");
            // The throws in this block are meant for the handler below: a folder or copy that
            // cannot be made costs the private copy, not the send.
            if (!platform::ensurePrivateFolder(folder))
                throw std::runtime_error("cannot create " + folder.toStdString());
            const QString copy = folder + QLatin1Char('/') + messageId + QStringLiteral(".webp");
            QFile source(stickerPath);
            // QFile::copy refuses to overwrite an existing file. The name is a fresh UUID, so
            // sending the same sticker twice makes two copies and no clash.
            if (!source.copy(copy)) throw std::runtime_error(source.errorString().toStdString());
            // Comes after the copy because QFile::copy carries over the permissions of the source.
            platform::tightenIfExists(copy);
            chosen = copy;
        } catch (...) {
            Logger::warning(QStringLiteral("sendStickerMessage: could not copy to sent_stickers, using original path: ") +
                            core::currentExceptionText());
        }
    }
    Logger::debug(QStringLiteral("sendStickerMessage: ") + messageId + QStringLiteral(" from ") + chosen +
                  (options.isForwarded ? QStringLiteral(" (forwarded)") : QString()));
    MediaMessageOptions send;
    // The override makes sendImageMessage store the type "sticker" while the send still takes the
    // image steps.
    send.messageTypeOverride = QStringLiteral("sticker");
    // The copy, the row and the stored object carry one id.
    send.providedMessageId = messageId;
    // The options are carried over field by field, so a field added to MediaSendOptions reaches
    // the send only when it is copied here too.
    send.replyToMessageId = options.replyToMessageId;
    send.replyPreviewContent = options.replyPreviewContent;
    send.replyMediaPath = options.replyMediaPath;
    send.replyMessageType = options.replyMessageType;
    send.isForwarded = options.isForwarded;
    send.forwardedFrom = options.forwardedFrom;
    send.forwardCount = options.forwardCount;
    const bool sent = co_await sendImageMessage(std::nullopt, std::move(conversationId), chosen, std::move(send));
    co_return sent;
}

QCoro::Task<std::vector<std::pair<QString, bool>>> MessageService::forwardMessage(Message source,
                                                                                 QStringList targets) {
    return forwardMessage(std::move(source), std::move(targets), ForwardOptions());
}

// Answers one pair for each entry of targets, in the same order; a target listed twice is sent to
// twice and has two pairs. The user and the media are checked once, before any send starts, so a
// failure there gives false for the whole list. Later failures concern one target alone.
QCoro::Task<std::vector<std::pair<QString, bool>>> MessageService::forwardMessage(Message source, QStringList targets,
                                                                                 ForwardOptions options) {
    std::vector<std::pair<QString, bool>> results;
    // The early exits use this so that the caller finds its targets in the answer even when
    // nothing was tried. The reference is to the coroutine's own parameter, which lives as long as
    // the frame.
    const auto failEvery = [&targets] {
        std::vector<std::pair<QString, bool>> failed;
        for (const QString& target : targets) failed.emplace_back(target, false);
        return failed;
    };
    if (!currentUserId()) {
        Logger::error(QStringLiteral("❌ Cannot forward message: No authenticated user"));
        co_return failEvery();
    }
    co_await MediaPathResolver::ensureInitialized();
    if (!forward_media::isMessageMediaReadyForForward(source, options.imageLocalPathOverride)) {
        Logger::warning(QStringLiteral("❌ forwardMessage: media not locally ready (type=") + source.type +
                        QStringLiteral(", id=") + source.id + QStringLiteral(")"));
        co_return failEvery();
    }
    MediaSendOptions forward;
    forward.isForwarded = true;
    // One step more than the stored count: a message never forwarded goes out with 1, one with 4
    // goes out with 5. The targets share the same count, since their copies are all one step from
    // this source.
    forward.forwardCount = source.forwardCount + 1;
    forward.forwardedFrom = forwardedFromJson(source);
    Logger::info(QStringLiteral("📤 Forwarding message ") + source.id + QStringLiteral(" to ") +
                 QString::number(targets.size()) + QStringLiteral(" conversations in parallel"));
    // Every target's send starts before the first is awaited.
    std::vector<QCoro::Task<bool>> sends;
    sends.reserve(targets.size());
    for (const QString& target : targets) sends.push_back(forwardToConversation(source, target, options, forward));
    // The sends are already running, so awaiting them in list order only collects the answers. The
    // total wait is about that of the slowest send, not the sum.
    for (qsizetype i = 0; i < targets.size(); ++i) {
        bool ok = false;
        // The try block sits inside the loop: an exception from one target is logged, leaves its
        // ok at false, and the remaining tasks are still awaited.
        try {
            ok = co_await std::move(sends[i]);
            if (ok) {
                Logger::info(QStringLiteral("✅ Successfully forwarded to ") + targets[i]);
            } else {
                Logger::error(QStringLiteral("❌ Failed to forward to ") + targets[i]);
            }
        } catch (...) {
            Logger::error(QStringLiteral("❌ Error forwarding to ") + targets[i] + QStringLiteral(": ") +
                          core::currentExceptionText());
        }
        results.emplace_back(targets[i], ok);
    }
    co_return results;
}

// Picks the send member by the type of the source. The parameters are taken by value because
// several of these coroutines run at once and go on after the loop that started them. The answer
// is false, with nothing sent, when the content or file is unusable or the type is unknown.
QCoro::Task<bool> MessageService::forwardToConversation(Message source, QString target, ForwardOptions options,
                                                        MediaSendOptions forward) {
    // Refers to this coroutine's own copy of the message, so it stays valid across the waits
    // below.
    const QString& type = source.type;
    if (type == u"text") {
        QString content = view_once_marker::buildForwardedTextContent(options.caption, source.content.value_or(QString()));
        if (options.viewOnce) {
            // The old marker is taken off before the new one goes on, so a text that was already
            // marked does not carry it twice.
            content = view_once_marker::addVelmViewOnceToContent(view_once_marker::stripVelmViewOnceMarker(content));
        }
        SendOptions send;
        send.isForwarded = true;
        send.forwardCount = forward.forwardCount;
        send.forwardedFrom = forward.forwardedFrom;
        const bool sent = co_await sendMessage(content, target, send);
        co_return sent;
    }
    // The JSON is parsed and rebuilt through sendGifMessage instead of being copied as text, so
    // other keys of the source do not travel on.
    if (type == u"gif") {
        const QString content = source.content.value_or(QString());
        if (content.isEmpty()) co_return false;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(content.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError) {
            Logger::warning(QStringLiteral("forward gif: failed to parse content json: ") + error.errorString());
            co_return false;
        }
        // Valid JSON need not be an object: an array such as [1] parses without an error and is
        // refused here.
        if (!doc.isObject()) co_return false;
        const QJsonObject gif = doc.object();
        // toString() gives an empty string for a missing key and for a value that is not a string,
        // so the one check that follows covers both.
        const QString url = gif.value(QStringLiteral("url")).toString();
        if (url.isEmpty()) co_return false;
        const QJsonValue preview = gif.value(QStringLiteral("preview"));
        // A preview that is missing, null or of another type becomes no value, and the new JSON
        // then has no preview key. The url alone is required.
        const std::optional<QString> previewUrl =
            preview.isString() ? std::optional<QString>(preview.toString()) : std::nullopt;
        const std::optional<int> width = wholeNumber(gif.value(QStringLiteral("w")));
        const std::optional<int> height = wholeNumber(gif.value(QStringLiteral("h")));
        const bool sent = co_await sendGifMessage(target, url, previewUrl, width, height);
        co_return sent;
    }
    MediaMessageOptions media;
    media.isForwarded = true;
    media.forwardedFrom = forward.forwardedFrom;
    media.forwardCount = forward.forwardCount;
    // Worked out once for the kinds that take a caption: image, video and document. The sticker
    // and voice sends below have no caption parameter and leave it unused.
    const std::optional<QString> caption =
        view_once_marker::captionForForwardMedia(source.content, options.caption, options.viewOnce);
    if (type == u"sticker") {
        const std::optional<QString> file = forward_media::ownMediaFile(source.mediaPath);
        if (!file) co_return false;
        // Takes the forward options instead of media, because sendStickerMessage builds its own
        // MediaMessageOptions with a new message id. The file is copied once more under that id.
        const bool sent = co_await sendStickerMessage(target, *file, forward);
        co_return sent;
    }
    if (type == u"image") {
        // An override that is set and not empty wins over the stored path; an empty one counts as
        // none. Whichever is chosen passes through ownMediaFile, so the override is no way around
        // that check.
        const std::optional<QString> file = forward_media::ownMediaFile(
            options.imageLocalPathOverride && !options.imageLocalPathOverride->isEmpty() ? options.imageLocalPathOverride
                                                                                          : source.mediaPath);
        if (!file) co_return false;
        const bool sent = co_await sendImageMessage(caption, target, *file, media);
        co_return sent;
    }
    if (type == u"voice" || type == u"audio" || type == u"video" || type == u"document") {
        const std::optional<QString> file = forward_media::ownMediaFile(source.mediaPath);
        if (!file) co_return false;
        if (type == u"video") {
            media.durationMs = source.mediaDuration;
            const auto thumbnail = forward_media::ownMediaFile(source.videoThumbnailPath);
            // A thumbnail that cannot be used does not stop the forward: the video goes out
            // without one, while a missing video file ends it above.
            if (thumbnail) media.thumbnailPath = *thumbnail;
            media.videoDimensions = forward_media::forwardedVideoDimensions(source.videoDimensions);
            const bool sent = co_await sendVideoMessage(caption, target, *file, media);
            co_return sent;
        }
        if (type == u"document") {
            // The fallbacks apply to an absent value only; a stored empty string is passed on as
            // it is.
            const QString name = source.originalFilename.value_or(QStringLiteral("document"));
            const QString mime = source.mediaMimeType.value_or(QStringLiteral("application/octet-stream"));
            const bool sent = co_await sendDocumentMessage(caption, target, name, *file, mime, media);
            co_return sent;
        }
        // The stored duration is in milliseconds and the voice send takes microseconds: 3500
        // becomes 3500000, which sendVoiceMessage divides back to 3500. A missing duration becomes
        // 0. The type "audio" also ends here and is sent as a voice message.
        const std::chrono::microseconds duration(source.mediaDuration.value_or(0) * 1000);
        const QList<double> waveform = forward_media::forwardedWaveform(source.waveformData);
        const bool sent = co_await sendVoiceMessage(target, duration, *file, waveform, media);
        co_return sent;
    }
    Logger::warning(QStringLiteral("⚠️ Unknown message type for forwarding: ") + type);
    co_return false;
}

}  // namespace velm::chat
