#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"

#include "velm_rodavuz/widgets/group_avatar.h"

#include "core/async.h"
#include "velm_rodavuz/screens/contacts/chat_opener.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/user_avatar.h"

namespace velm::app {

namespace {
// The sheet's disc is 88 pixels wide.
constexpr double kAvatarRadius = 44;
const QString kGreen = QStringLiteral("#388E3C");

QVariantMap action(const char* key, const char* label, const char* glyph, const QString& color = QString()) {
    return {{"key", QLatin1String(key)}, {"label", QLatin1String(label)}, {"glyph", QLatin1String(glyph)}, {"color", color}};
}
}  // namespace

ChatAvatarActionsSheet::ChatAvatarActionsSheet(core::ProviderScope& scope,
                                               std::function<void(const ChatToOpen&)> openChat, QObject* parent)
    : QObject(parent), scope_(scope), openChat_(std::move(openChat)) {}

ChatAvatarActionsSheet::~ChatAvatarActionsSheet() = default;

void ChatAvatarActionsSheet::setActions(Actions actions) { actions_ = std::move(actions); }

void ChatAvatarActionsSheet::show(Opening opening) {
    opening_ = std::move(opening);
    avatar_ = std::make_unique<RefreshingUserAvatar>(scope_);
    if (!opening_.isGroup)
        avatar_->show(opening_.contactId.value_or(opening_.conversationId),
                      opening_.username.value_or(opening_.displayName), kAvatarRadius);
    groupAvatar_.reset();
    if (opening_.isGroup) {
        groupAvatar_ = std::make_unique<GroupAvatarState>();
        groupAvatar_->configure(opening_.conversationId, opening_.displayName, opening_.groupAvatarUrl, kAvatarRadius);
    }
    open_ = true;
    ++shown_;
    Q_EMIT changed();
}

void ChatAvatarActionsSheet::dismiss() {
    if (!open_) return;
    open_ = false;
    Q_EMIT changed();
}

void ChatAvatarActionsSheet::openChat() {
    if (!open_) return;
    ChatToOpen chat{opening_.conversationId, opening_.displayName, opening_.contactId.value_or(QString()), false};
    if (opening_.isGroup) {
        chat.contactId.clear();
        chat.isGroup = true;
    }
    dismiss();
    if (openChat_) openChat_(chat);
}

void ChatAvatarActionsSheet::openProfile() {
    if (!open_) return;
    const Opening chosen = opening_;
    dismiss();
    if (!chosen.isGroup && !chosen.contactId) return;
    if (actions_.openProfile) actions_.openProfile(chosen);
}

QString ChatAvatarActionsSheet::relationship() const {
    if (!opening_.contactId || !actions_.relationshipFor) return QStringLiteral("stranger");
    return actions_.relationshipFor(*opening_.contactId);
}

QVariantList ChatAvatarActionsSheet::quickActions() const {
    if (!open_) return {};
    if (opening_.isGroup)
        return {action("message", "Message", "chat"), action("members", "Members", "group")};
    if (opening_.fromGroupMember) {
        const QString relation = relationship();
        if (relation != QLatin1String("friend")) {
            QVariantList row{action("message", "Message", "chat")};
            if (relation == QLatin1String("outgoing"))
                row << action("requested", "Requested", "hourglass", QStringLiteral("outline"));
            else if (relation == QLatin1String("incoming"))
                row << action("accept", "Accept", "person_add", kGreen);
            else
                row << action("add", "Add", "person_add");
            return row;
        }
    }
    QVariantList row{action("message", "Message", "chat"), action("call", "Call", "call", kGreen)};
    // A door this program has not built is left out rather than drawn dead.
    if (actions_.forwardContact) row << action("forward", "Forward", "forward");
    return row;
}

QVariantList ChatAvatarActionsSheet::listActions() const {
    if (!open_ || opening_.isGroup || !opening_.contactId) return {};
    QVariantList list;
    const bool friendKnown = actions_.isFriendCached && actions_.isFriendCached(*opening_.contactId);
    if (actions_.addToGroup && (!opening_.fromGroupMember || friendKnown))
        list << action("add_to_group", "Add to group", "group_add");
    if (actions_.setNickname) list << action("nickname", "Set nickname", "edit");
    return list;
}

void ChatAvatarActionsSheet::trigger(const QString& key) {
    if (!open_) return;
    if (key == QLatin1String("message")) return openChat();
    if (key == QLatin1String("call")) return startVoiceCall();
    if (key == QLatin1String("add") || key == QLatin1String("accept")) return sendContactRequest();
    if (key == QLatin1String("requested")) return snack(QStringLiteral("Contact request already sent."));
    const Opening chosen = opening_;
    if (key == QLatin1String("members")) {
        if (!chosen.isGroup) return;
        dismiss();
        if (actions_.openMembers) actions_.openMembers(chosen);
        return;
    }
    // The rest need the person.
    if (!chosen.contactId) return;
    if (key == QLatin1String("forward")) {
        if (actions_.forwardContact)
            core::start(runForward(QPointer<ChatAvatarActionsSheet>(this), shown_, chosen), QStringLiteral("forward contact"));
    } else if (key == QLatin1String("add_to_group")) {
        // The group picker opens over the sheet, which stays.
        if (actions_.addToGroup) actions_.addToGroup(chosen);
    } else if (key == QLatin1String("nickname")) {
        dismiss();
        if (actions_.setNickname) actions_.setNickname(chosen);
    }
}

void ChatAvatarActionsSheet::startVoiceCall() {
    const Opening chosen = opening_;
    dismiss();
    if (!actions_.startCall || !chosen.contactId) {
        snack(QStringLiteral("Calling service is not ready yet."));
        return;
    }
    actions_.startCall(chosen);
}

QString ChatAvatarActionsSheet::requestSentText(const chat::SendRequestResult& result) {
    return result.status == QLatin1String("accepted") ? QStringLiteral("Contact added")
                                                      : QStringLiteral("Contact request sent");
}

QString ChatAvatarActionsSheet::requestFailedText(const QString& error) {
    const QString e = error.toLower();
    if (e.contains(QLatin1String("blocked"))) return QStringLiteral("You can't send a contact request to this user.");
    if (e.contains(QLatin1String("cannot_friend_self"))) return QStringLiteral("You can't send a request to yourself.");
    if (e.contains(QLatin1String("user_not_found"))) return QStringLiteral("User not found.");
    return QStringLiteral("Could not send the request. Please try again.");
}

void ChatAvatarActionsSheet::sendContactRequest() {
    if (!opening_.contactId || !actions_.sendRequest) return;
    core::start(runContactRequest(QPointer<ChatAvatarActionsSheet>(this), shown_, *opening_.contactId),
                QStringLiteral("contact request"));
}

QCoro::Task<> ChatAvatarActionsSheet::runContactRequest(QPointer<ChatAvatarActionsSheet> self, quint64 shownAt,
                                                        QString userId) {
    std::optional<chat::SendRequestResult> result;
    QString error;
    try {
        auto sending = self->actions_.sendRequest(userId);
        result = co_await std::move(sending);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!self || !self->stillShown(shownAt)) co_return;
    if (!result) {
        Logger::warning(QStringLiteral("Contact request failed: ") + error);
        self->snack(requestFailedText(error));
        co_return;
    }
    self->dismiss();
    self->snack(requestSentText(*result));
}

// The forward sheet opens over this one, which closes once the card went.
QCoro::Task<> ChatAvatarActionsSheet::runForward(QPointer<ChatAvatarActionsSheet> self, quint64 shownAt, Opening chosen) {
    auto forwarding = self->actions_.forwardContact(std::move(chosen));
    const bool sent = co_await std::move(forwarding);
    if (sent && self && self->stillShown(shownAt)) self->dismiss();
}

void ChatAvatarActionsSheet::snack(const QString& text, qint64 durationMs) {
    if (actions_.snack) actions_.snack(text, durationMs);
}

QString ChatAvatarActionsSheet::initials() const {
    QString name = opening_.displayName.trimmed();
    if (name.startsWith(QLatin1Char('@'))) name = name.mid(1);
    if (name.isEmpty()) return QStringLiteral("?");
    return name.left(name.at(0).isHighSurrogate() ? 2 : 1).toUpper();
}

QObject* ChatAvatarActionsSheet::avatarObject() const { return opening_.isGroup ? nullptr : avatar_.get(); }

QObject* ChatAvatarActionsSheet::groupAvatarObject() const { return groupAvatar_.get(); }

}  // namespace velm::app
