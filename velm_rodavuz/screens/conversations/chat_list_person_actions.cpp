#include "velm_rodavuz/screens/conversations/chat_list_person_actions.h"

#include "core/providers.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/contacts/contact_share_flow.h"
#include "velm_rodavuz/screens/contacts/nickname_dialog.h"
#include "velm_rodavuz/screens/home/people_sections.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

namespace {

std::optional<QString> trimmedOrNone(const std::optional<QString>& text) {
    const QString t = text.value_or(QString()).trimmed();
    if (t.isEmpty()) return std::nullopt;
    return t;
}

}  // namespace

ChatListPersonActions::ChatListPersonActions(core::ProviderScope& scope, SnackBarHost& snacks, Sources sources,
                                             QObject* parent)
    : QObject(parent), snacks_(snacks), sources_(std::move(sources)),
      forwardSheet_(new ForwardSheet(ForwardSheetServices{}, snacks_, this)) {
    if (!sources_.userRow)
        sources_.userRow = [](const QString& userId) -> std::optional<chat::User> {
            auto session = chat::ChatSession::current();
            if (!session) return std::nullopt;
            return session->db().getUserById(userId);
        };
    core::ProviderScope* s = &scope;
    if (!sources_.sendText)
        sources_.sendText = [s](QString content, QString chatId) {
            return sendTextThrough(s->read(chat::messageServiceProvider), std::move(content), std::move(chatId));
        };
    if (!sources_.signedInUserId) sources_.signedInUserId = [] { return chat::SupabaseAuthProvider::signedInUserId(); };
    if (!sources_.nicknameSaved)
        sources_.nicknameSaved = [s](const QString& userId) { s->invalidate(chat::userProvider(userId)); };
}

ChatListPersonActions::~ChatListPersonActions() = default;

QObject* ChatListPersonActions::forwardSheetObject() const { return forwardSheet_; }
QObject* ChatListPersonActions::nicknameDialogObject() const { return nicknameDialog_.data(); }
NicknameDialogModel* ChatListPersonActions::nicknameDialog() const { return nicknameDialog_.data(); }

std::optional<chat::User> ChatListPersonActions::readRow(const QString& userId) const {
    try {
        return sources_.userRow(userId);
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("CHAT LIST: user row not read: ") + QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}

QCoro::Task<bool> ChatListPersonActions::forwardContact(ChatAvatarActionsSheet::Opening opening) {
    if (!opening.contactId || forwardSheet_->isOpen()) co_return false;
    const std::optional<chat::User> row = readRow(*opening.contactId);
    // The stored username first; the sheet's when the row has none.
    std::optional<QString> username = row ? trimmedOrNone(row->username) : std::nullopt;
    if (!username) username = trimmedOrNone(opening.username);
    const std::optional<QString> displayName = row ? std::optional<QString>(row->displayName) : std::nullopt;
    const contact_share_flow::SendText send = contact_share_flow::sendingAs(sources_.sendText, sources_.signedInUserId);
    auto sharing = contact_share_flow::shareContactViaForwardSheet(forwardSheet_, &snacks_, send, displayName, username);
    const bool sent = co_await std::move(sharing);
    co_return sent;
}

void ChatListPersonActions::setNickname(const ChatAvatarActionsSheet::Opening& opening) {
    if (!opening.contactId || nicknameDialog_) return;
    const QString userId = *opening.contactId;
    const std::optional<chat::User> row = readRow(userId);
    const QString shown = row ? chat::user_display_name::resolveSafeUserLabel(row->displayName, opening.displayName,
                                                                              row->username)
                              : opening.displayName;
    const std::optional<QString> current = row ? trimmedOrNone(row->nickname) : std::nullopt;
    std::optional<QString> username = row ? trimmedOrNone(row->username) : std::nullopt;
    if (!username) username = trimmedOrNone(opening.username);
    nicknameDialog_ = new NicknameDialogModel(userId, shown, current, snacks_, {}, this,
                                              username ? QStringLiteral("@") + *username : QString());
    connect(nicknameDialog_, &NicknameDialogModel::closed, this, [this, userId](bool saved) {
        if (saved) sources_.nicknameSaved(userId);
        closeNicknameDialog();
    });
    Q_EMIT nicknameDialogChanged();
}

void ChatListPersonActions::closeNicknameDialog() {
    if (!nicknameDialog_) return;
    // The dialog may be closing from inside its own save.
    nicknameDialog_->deleteLater();
    nicknameDialog_ = nullptr;
    Q_EMIT nicknameDialogChanged();
}

}  // namespace velm::app
