#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"

#include "velm_rodavuz/screens/contacts/chat_opener.h"
#include "velm_rodavuz/widgets/user_avatar.h"

namespace velm::app {

namespace {
// The sheet's disc is 88 pixels wide.
constexpr double kAvatarRadius = 44;
}  // namespace

ChatAvatarActionsSheet::ChatAvatarActionsSheet(core::ProviderScope& scope,
                                               std::function<void(const ChatToOpen&)> openChat, QObject* parent)
    : QObject(parent), scope_(scope), openChat_(std::move(openChat)) {}

ChatAvatarActionsSheet::~ChatAvatarActionsSheet() = default;

void ChatAvatarActionsSheet::show(Opening opening) {
    opening_ = std::move(opening);
    avatar_ = std::make_unique<RefreshingUserAvatar>(scope_);
    avatar_->show(opening_.contactId.value_or(opening_.conversationId),
                  opening_.username.value_or(opening_.displayName), kAvatarRadius);
    open_ = true;
    Q_EMIT changed();
}

void ChatAvatarActionsSheet::dismiss() {
    if (!open_) return;
    open_ = false;
    Q_EMIT changed();
}

void ChatAvatarActionsSheet::openChat() {
    if (!open_) return;
    const ChatToOpen chat{opening_.conversationId, opening_.displayName, opening_.contactId.value_or(QString()), false};
    dismiss();
    if (openChat_) openChat_(chat);
}

QString ChatAvatarActionsSheet::initials() const {
    QString name = opening_.displayName.trimmed();
    if (name.startsWith(QLatin1Char('@'))) name = name.mid(1);
    if (name.isEmpty()) return QStringLiteral("?");
    return name.left(name.at(0).isHighSurrogate() ? 2 : 1).toUpper();
}

QObject* ChatAvatarActionsSheet::avatarObject() const { return avatar_.get(); }

}  // namespace velm::app
