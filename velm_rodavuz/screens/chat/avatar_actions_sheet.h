#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class RefreshingUserAvatar;
struct ChatToOpen;

// The sheet about one person: the picture, the shown name and the "Message" action, which
// opens the conversation with them. The conversation screen opens it for a tapped mention.
class ChatAvatarActionsSheet final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString initials READ initials NOTIFY changed)
    Q_PROPERTY(QObject* avatar READ avatarObject NOTIFY changed)

public:
    struct Opening {
        QString conversationId;
        QString displayName;
        std::optional<QString> contactId;
        std::optional<QString> username;
    };

    ChatAvatarActionsSheet(core::ProviderScope& scope, std::function<void(const ChatToOpen&)> openChat,
                           QObject* parent = nullptr);
    ~ChatAvatarActionsSheet() override;

    void show(Opening opening);
    Q_INVOKABLE void dismiss();
    // "Message": closes the sheet and opens the conversation.
    Q_INVOKABLE void openChat();

    bool isOpen() const { return open_; }
    const Opening& opening() const { return opening_; }
    QString displayName() const { return opening_.displayName; }
    QString initials() const;

Q_SIGNALS:
    void changed();

private:
    QObject* avatarObject() const;

    core::ProviderScope& scope_;
    std::function<void(const ChatToOpen&)> openChat_;
    Opening opening_;
    bool open_ = false;
    std::unique_ptr<RefreshingUserAvatar> avatar_;
};

}  // namespace velm::app
