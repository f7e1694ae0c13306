/*
 * Derives the quote of the message being replied to, as a line of text and a picture. Both are
 * worked out from the held message at each call and chosen by its type, so nothing has to be kept
 * in step when the reply changes. The notifier replaces the whole state at once, which keeps
 * message, conversation and sender label together.
 */
#include "velm_chat/providers/reply_state_provider.h"

#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/text_units.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velm::chat {

namespace {

// "<label>: <caption>" with a caption, the label alone without one.
QString captioned(const QString& label, const std::optional<QString>& content) {
    // Only the caption is cut, so the full line can exceed 100 units by the label and the
    // separator.
    if (content && !content->isEmpty()) return label + QStringLiteral(": ") + ReplyState::truncate(*content);
    return label;
}

// None for a path the resolver refuses or cannot map yet: the quote shows no picture.
std::optional<QString> resolvedFile(const std::optional<QString>& path) {
    if (!path || path->isEmpty()) return std::nullopt;
    try {
        return MediaPathResolver::resolve(*path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A GIF's content is a JSON object; its picture is "preview", else "url", as given.
std::optional<QString> gifPicture(const std::optional<QString>& content) {
    if (!content || content->isEmpty()) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(content->toUtf8());
    // Content that does not parse as JSON gives a null document, which ends here as no picture.
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject object = doc.object();
    QJsonValue picture = object.value(QStringLiteral("preview"));
    // Only a missing or null "preview" falls back to "url"; a preview of another type, such as a
    // number, gives no picture.
    if (picture.isUndefined() || picture.isNull()) picture = object.value(QStringLiteral("url"));
    if (!picture.isString()) return std::nullopt;
    return picture.toString();
}

}  // namespace

QString ReplyState::truncate(const QString& text) {
    // A text of 100 units stays whole; one of 101 keeps at most 97, and the dots bring it to 100
    // or fewer.
    if (text.size() <= 100) return text;
    // Cut where a character ends: a quote sent to the peer never ends in half an emoji.
    return text.left(text_units::clusterBoundaryAtOrBefore(text, 97)) + QStringLiteral("...");
}

std::optional<QString> ReplyState::replyPreviewText() const {
    if (!replyingTo) return std::nullopt;
    const Message& m = *replyingTo;
    const QString& type = m.type;
    if (type == u"image") return captioned(QStringLiteral("📷 Photo"), m.content);
    if (type == u"video") return captioned(QStringLiteral("🎥 Video"), m.content);
    if (type == u"voice" || type == u"audio") return QStringLiteral("🎤 Voice message");
    if (type == u"document" || type == u"file") {
        return QStringLiteral("📄 ") + m.originalFilename.value_or(QStringLiteral("Document"));
    }
    if (type == u"location") return QStringLiteral("📍 Location");
    if (type == u"contact") return QStringLiteral("👤 Contact");
    if (type == u"gif") return QStringLiteral("🎞\uFE0F GIF");
    if (type == u"sticker") return QStringLiteral("🎨 Sticker");
    // Text and every type not named above end here; absent content gives an empty string, since
    // none means that nothing is being replied to.
    return truncate(m.content.value_or(QString()));
}

std::optional<QString> ReplyState::mediaPath() const {
    if (!replyingTo) return std::nullopt;
    const Message& m = *replyingTo;
    if (m.type == u"image" || m.type == u"sticker") return resolvedFile(m.mediaPath);
    // A video is pictured by its thumbnail, never by its own media file.
    if (m.type == u"video") return resolvedFile(m.videoThumbnailPath);
    if (m.type == u"gif") return gifPicture(m.content);
    return std::nullopt;
}

void ReplyStateNotifier::setReplyingTo(const Message& message, const QString& conversationId,
                                       const QString& senderLabel) {
    setState(ReplyState{message, conversationId, senderLabel});
}

void ReplyStateNotifier::clearReply() { setState(ReplyState{}); }

const core::NotifierProvider<ReplyStateNotifier> replyStateNotifierProvider(
    [](const core::ProviderRef&) { return std::make_shared<ReplyStateNotifier>(); }, core::Lifetime::autoDispose);

}  // namespace velm::chat
