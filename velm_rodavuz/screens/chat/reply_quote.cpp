#include "velm_rodavuz/screens/chat/reply_quote.h"

#include "core/async.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velm::app {

namespace {

// A GIF's picture is its preview, else its address, from its JSON content.
std::optional<QString> gifPicture(const chat::Message& gif) {
    const QJsonDocument doc = QJsonDocument::fromJson(gif.content.value_or(QString()).toUtf8());
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    for (const char* key : {"preview", "url"})
        if (o.value(QLatin1String(key)).isString()) return o.value(QLatin1String(key)).toString();
    return std::nullopt;
}

std::optional<QString> picture(const chat::Message& quoted) {
    if (quoted.type == u"video" && quoted.videoThumbnailPath && !quoted.videoThumbnailPath->isEmpty())
        return quoted.videoThumbnailPath;
    if (quoted.type == u"gif") return gifPicture(quoted);
    if (quoted.mediaPath && !quoted.mediaPath->isEmpty()) return quoted.mediaPath;
    return std::nullopt;
}

}  // namespace

ReplyQuote replyQuote(const chat::Message& replying, const chat::Message* quoted, const ReplyQuoteContext& context) {
    // The id is the sender's to choose: a row of another conversation is never shown as quoted.
    if (quoted && quoted->conversationId != replying.conversationId) quoted = nullptr;
    const QHash<QString, QString> none;
    const QHash<QString, QString>& names = context.groupSenderNames ? *context.groupSenderNames : none;
    if (quoted && context.ownId) {
        ReplyQuote q;
        if (quoted->senderId == *context.ownId) q.senderName = QStringLiteral("You");
        else if (context.group) q.senderName = names.value(quoted->senderId, QStringLiteral("Member"));
        else q.senderName = context.contactName;
        q.type = quoted->type;
        q.mediaPath = picture(*quoted);
        return q;
    }
    // Unknown: in a direct chat an own row answers the peer, the peer's row answers the user.
    ReplyQuote q;
    const bool own = context.ownId && replying.senderId == *context.ownId;
    if (context.group) q.senderName = QStringLiteral("Member");
    else q.senderName = own ? context.contactName : QStringLiteral("You");
    q.mediaPath = replying.replyMediaPath;
    q.type = replying.replyMessageType;
    return q;
}

ReplyParentCache::ReplyParentCache(Read read, FrameScheduler& frames, std::function<void()> found)
    : read_(std::move(read)), frames_(frames), found_(std::move(found)) {}

const chat::Message* ReplyParentCache::find(const QString& id) {
    if (auto it = entries_.constFind(id); it != entries_.constEnd()) return it->has_value() ? &**it : nullptr;
    entries_.insert(id, std::nullopt);
    order_.push_back(id);
    inFlight_ << id;
    if (!readPlanned_) {
        readPlanned_ = true;
        std::weak_ptr<bool> alive = alive_;
        frames_.endOfFrame([this, alive]() {
            if (alive.lock()) readPlanned();
        });
    }
    return nullptr;
}

void ReplyParentCache::readPlanned() {
    readPlanned_ = false;
    const QStringList ids = std::exchange(inFlight_, {});
    bool any = false;
    for (const QString& id : ids) {
        std::optional<chat::Message> row;
        try {
            row = read_(id);
        } catch (...) {
            // Kept as not found: the quote stays as the replying row stored it.
            Logger::warning(QStringLiteral("chat: quoted message read failed: ") + core::currentExceptionText());
            continue;
        }
        if (!row || !entries_.contains(id)) continue;
        entries_[id] = std::move(row);
        any = true;
    }
    while (int(order_.size()) > kCapacity) {
        entries_.remove(order_.front());
        order_.pop_front();
    }
    if (any && found_) found_();
}

}  // namespace velm::app
