#include "velm_rodavuz/screens/chat/starred_messages_screen.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/screens/chat/bubbles/link_tap.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/contact_info/profile_media.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/file_share.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QPointer>

#include <utility>

namespace velm::app {

namespace {

// The gallery's one window: every starred picture and video, with nothing past either end.
QCoro::Task<std::optional<chat::MediaWindow>> wholeWindow(std::vector<chat::Message> rows) {
    chat::MediaWindow window;
    window.rows = std::move(rows);
    co_return window;
}

// Who reacted: "You", and in a group the member's label ("Member"), else the chat's title.
QCoro::Task<QHash<QString, QString>> starredReactorNames(QStringList ids, std::optional<QString> own, QString title,
                                                  bool group, QHash<QString, QString> labels) {
    QHash<QString, QString> names;
    for (const QString& id : ids)
        names.insert(id, own && id == *own ? QStringLiteral("You")
                         : group           ? labels.value(id, QStringLiteral("Member"))
                                           : title);
    co_return names;
}

}  // namespace

StarredMessagesServices withDefaultStarred(StarredMessagesServices s) {
    if (!s.watch)
        s.watch = [](const QString& id) { return chat::DatabaseService::instance().watchStarredMessages(id); };
    if (!s.currentUserId)
        s.currentUserId = []() -> std::optional<QString> {
            auto session = chat::ChatSession::current();
            if (!session) return std::nullopt;
            return session->account().owner();
        };
    if (!s.setStarred)
        s.setStarred = [](const QString& id, bool starred) {
            chat::DatabaseService::instance().setMessageStarred(id, starred);
        };
    if (!s.deleteHere)
        s.deleteHere = [](QString id) { return chat::DatabaseService::instance().hardDeleteMessage(std::move(id)); };
    if (!s.starredMedia)
        s.starredMedia = [](const QString& id) {
            if (!chat::ChatSession::current()) throw std::runtime_error("NoChatSession");
            return chat::DatabaseService::instance().getStarredMediaMessagesForChat(id);
        };
    if (!s.shareFile) s.shareFile = [](const QString& path) { return FileShare::shareFile(path); };
    return s;
}

StarredMessagesScreen::StarredMessagesScreen(Input input, StarredMessagesServices services, QObject* parent)
    : QObject(parent), in_(std::move(input)), services_(withDefaultStarred(std::move(services))) {
    // The gallery's one window is the starred media; there is nothing past it to read.
    MediaGalleryServices gallery;
    auto starred = services_.starredMedia;
    gallery.around = [starred](std::shared_ptr<chat::ChatSession>, QString conversationId, QString) {
        return wholeWindow(starred(conversationId));
    };
    gallery_ = std::make_unique<MediaGallery>(std::move(gallery));
}

StarredMessagesScreen::~StarredMessagesScreen() = default;

QObject* StarredMessagesScreen::galleryObject() const { return gallery_.get(); }

void StarredMessagesScreen::openMediaGallery(const QString& messageId) {
    QPointer<StarredMessagesScreen> self(this);
    const std::weak_ptr<chat::ChatSession> session = chat::ChatSession::current();
    MediaGallery::Opening o;
    o.conversationId = in_.conversationId;
    o.messageId = messageId;
    o.ownId = services_.currentUserId();
    o.ui = {in_.dialogs, in_.snacks};
    o.shareFile = services_.shareFile;
    if (canForward())
        o.forward = [self](const QString& id, const QString& imagePath) {
            if (self) self->forward(id, imagePath);
        };
    o.confirmDelete = [dialogs = in_.dialogs]() { return askGalleryDelete(dialogs); };
    o.deleted = [self, session](const QString& id) {
        if (self) core::start(deleteAndTell(self, id, session), QStringLiteral("starred gallery delete"));
    };
    gallery_->open(std::move(o));
}

void StarredMessagesScreen::start() {
    try {
        query_ = services_.watch(in_.conversationId);
    } catch (...) {
        error_ = core::currentExceptionText();
        loaded_ = true;
        Q_EMIT changed();
        return;
    }
    auto* query = query_.get();
    connect(query, &chat::LiveQueryBase::changed, this, [this, query]() {
        if (query_.get() == query) setRows(query->value());
    });
    connect(query, &chat::LiveQueryBase::failed, this, [this, query](const QString& error) {
        if (query_.get() != query) return;
        error_ = error;
        Q_EMIT changed();
    });
    setRows(query_->value());
}

void StarredMessagesScreen::setRows(std::vector<chat::Message> rows) {
    const std::optional<QString> own = services_.currentUserId();
    // Received view-once media is seen only once, in the chat: never listed here.
    std::erase_if(rows, [&own](const chat::Message& m) { return profile_media::isReceivedViewOnceMedia(m, own); });
    rows_ = std::move(rows);
    loaded_ = true;
    error_.reset();
    const QList<QObject*> previous = std::exchange(bubbles_, {});
    makeBubbles();
    Q_EMIT changed();
    for (QObject* bubble : previous) bubble->deleteLater();
}

QString StarredMessagesScreen::listState() const {
    if (error_) return QStringLiteral("error");
    if (!loaded_) return QStringLiteral("loading");
    return rows_.empty() ? QStringLiteral("empty") : QStringLiteral("list");
}

void StarredMessagesScreen::openInChat(const QString& messageId) {
    if (in_.jump) in_.jump(messageId);
}

void StarredMessagesScreen::unstar(const QString& messageId) {
    for (const chat::Message& m : rows_)
        if (m.id == messageId && services_.setStarred) services_.setStarred(messageId, false);
}

void StarredMessagesScreen::forward(const QString& messageId, const QString& imagePath) {
    if (!in_.forward) return;
    for (const chat::Message& m : rows_)
        if (m.id == messageId) {
            in_.forward(m, imagePath.isEmpty() ? std::nullopt : std::optional<QString>(imagePath));
            return;
        }
}

void StarredMessagesScreen::deleteHere(const QString& messageId) {
    if (!canDelete()) return;
    core::start(confirmAndDelete(messageId), QStringLiteral("starred delete"));
}

QCoro::Task<> StarredMessagesScreen::confirmAndDelete(QString messageId) {
    QPointer<StarredMessagesScreen> self(this);
    // The answer may come after a sign-out: nothing is deleted from another account's rows.
    const std::weak_ptr<chat::ChatSession> session = chat::ChatSession::current();
    auto asking = askDelete(self);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed) co_return;
    auto deleting = deleteAndTell(self, messageId, session);
    co_await std::move(deleting);
}

QCoro::Task<bool> StarredMessagesScreen::askDelete(QPointer<StarredMessagesScreen> self) {
    if (!self || !self->canDelete()) co_return false;
    const QPointer<DialogService> dialogs = self->in_.dialogs;
    DialogRequest request;
    request.title = QStringLiteral("Delete message?");
    request.message = QStringLiteral("The message is removed from this device only.");
    request.actions = {QStringLiteral("Cancel"), QStringLiteral("Delete")};
    request.destructiveAction = QStringLiteral("Delete");
    auto asking = dialogs->ask(std::move(request));
    const std::optional<QString> answer = co_await std::move(asking);
    co_return self && answer == QStringLiteral("Delete");
}

QCoro::Task<> StarredMessagesScreen::deleteAndTell(QPointer<StarredMessagesScreen> self, QString messageId,
                                                   std::weak_ptr<chat::ChatSession> askedUnder) {
    if (!self || !chat::ChatSession::stillCurrent(askedUnder.lock())) co_return;
    const QPointer<SnackBarHost> snacks = self->in_.snacks;
    const auto deleteHere = self->services_.deleteHere;
    QString failure;
    try {
        auto deleting = deleteHere(messageId);
        co_await std::move(deleting);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!self || !snacks) co_return;
    if (failure.isEmpty())
        snacks->show(QStringLiteral("Message deleted"), SnackBarHost::kDefaultDurationMs, SnackTone::Success);
    else
        snacks->show(QStringLiteral("Failed to delete message: ") + failure, SnackBarHost::kDefaultDurationMs,
                     SnackTone::Error);
}

void StarredMessagesScreen::makeBubbles() {
    const std::optional<QString> own = services_.currentUserId();
    const BubbleTheme theme = in_.theme ? *in_.theme : BubbleTheme{};
    QPointer<StarredMessagesScreen> self(this);
    for (const chat::Message& m : rows_) {
        const bool isMe = own && m.senderId == *own;
        MessageBubbleParams p;
        p.message = m;
        p.isMe = isMe;
        p.isGroup = in_.isGroup;
        p.currentUserId = own;
        if (in_.isGroup && !isMe) p.senderName = in_.senderLabels.value(m.senderId, QStringLiteral("Member"));
        if (m.replyToMessageId)
            p.replySenderName = in_.isGroup ? QStringLiteral("Member") : isMe ? in_.title : QStringLiteral("You");
        if (in_.isGroup) {
            p.groupSenderNames = in_.senderLabels;
            p.mentionNames = in_.senderLabels;
        }
        BubbleActions actions;
        actions.openMenu = [self](const chat::Message& message, bool, QRectF, QSizeF, BubbleCorners) {
            if (self) Q_EMIT self->menuRequested(message.id);
        };
        if (services_.toggleReaction)
            actions.react = [self](const QString& messageId, const QString& emoji) {
                if (self && self->services_.toggleReaction)
                    core::start(self->services_.toggleReaction(messageId, emoji), QStringLiteral("starred reaction"));
            };
        const QString title = in_.title;
        const bool group = in_.isGroup;
        const QHash<QString, QString> labels = in_.senderLabels;
        actions.loadReactorNames = [own, title, group, labels](QStringList ids) {
            return starredReactorNames(ids, own, title, group, labels);
        };
        actions.openGallery = [self](const QString& messageId, const QString&) {
            if (self) self->openMediaGallery(messageId);
        };
        // A document's own buttons and questions: share, forward, save, open.
        actions.openFile = launchWithDesktop;
        actions.dialogs = in_.dialogs;
        if (in_.forward)
            actions.forwardMessage = [self](const chat::Message& message) {
                if (self) self->forward(message.id, QString());
            };
        bubbles_ << new MessageBubbleViewModel(std::move(p), theme, std::move(actions), in_.snacks, this);
    }
}

}  // namespace velm::app
