#pragma once

#include "velm_chat/database/tables/users_table.h"
#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class ForwardSheet;
class NicknameDialogModel;
class SnackBarHost;

// The avatar sheet's actions about a person that open a view of their own over the list:
// "Forward" (the person's card through the forward sheet) and "Set nickname" (the nickname
// dialog). Both read the person's row on this device first.
class ChatListPersonActions final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* forwardSheet READ forwardSheetObject CONSTANT)
    Q_PROPERTY(QObject* nicknameDialog READ nicknameDialogObject NOTIFY nicknameDialogChanged)

public:
    struct Sources {
        // The person's row on this device (none: the session's database).
        std::function<std::optional<chat::User>(const QString& userId)> userRow;
        // A text to a conversation (none: the session's message service).
        std::function<QCoro::Task<bool>(QString content, QString chatId)> sendText;
        std::function<std::optional<QString>()> signedInUserId;
        // A saved nickname (none: the person's cached row is read again).
        std::function<void(const QString& userId)> nicknameSaved;
    };

    ChatListPersonActions(core::ProviderScope& scope, SnackBarHost& snacks, Sources sources, QObject* parent = nullptr);
    ~ChatListPersonActions() override;

    // Answers true when the card reached at least one conversation.
    QCoro::Task<bool> forwardContact(ChatAvatarActionsSheet::Opening opening);
    void setNickname(const ChatAvatarActionsSheet::Opening& opening);
    Q_INVOKABLE void closeNicknameDialog();

    ForwardSheet& forwardSheet() { return *forwardSheet_; }
    NicknameDialogModel* nicknameDialog() const;

Q_SIGNALS:
    void nicknameDialogChanged();

private:
    QObject* forwardSheetObject() const;
    QObject* nicknameDialogObject() const;
    std::optional<chat::User> readRow(const QString& userId) const;

    SnackBarHost& snacks_;
    Sources sources_;
    ForwardSheet* forwardSheet_;
    QPointer<NicknameDialogModel> nicknameDialog_;
};

}  // namespace velm::app
