#pragma once

#include "velm_chat/services/friendship/friendship_service.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class GroupAvatarState;
class RefreshingUserAvatar;
struct ChatToOpen;

// The sheet about one person or group: the picture, the shown name, a row of quick actions
// (message, call, forward, a contact request, a group's members) and, for a person, "Add to
// group" and "Set nickname". Opened from a conversation row's avatar, a tapped mention and,
// as the member variant, a member of a group.
class ChatAvatarActionsSheet final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString initials READ initials NOTIFY changed)
    Q_PROPERTY(QObject* avatar READ avatarObject NOTIFY changed)
    // A group's picture (a GroupAvatarState); none for a person.
    Q_PROPERTY(QObject* groupAvatar READ groupAvatarObject NOTIFY changed)
    Q_PROPERTY(QVariantList quickActions READ quickActions NOTIFY changed)
    Q_PROPERTY(QVariantList listActions READ listActions NOTIFY changed)

public:
    struct Opening {
        QString conversationId;
        QString displayName;
        bool isGroup = false;
        std::optional<QString> contactId;
        std::optional<QString> username;
        std::optional<QString> groupAvatarUrl;
        // A member of a group: the call, forward and "Add to group" wait for a friendship.
        bool fromGroupMember = false;
    };

    // What the sheet's actions reach; an absent one leaves its action without effect, but
    // the call, which then says the calling service is not ready.
    struct Actions {
        std::function<void(const Opening&)> openProfile;
        std::function<void(const Opening&)> openMembers;
        std::function<void(const Opening&)> startCall;
        // Lets the user pick where the person's card goes; true when it was sent.
        std::function<QCoro::Task<bool>(Opening)> forwardContact;
        std::function<void(const Opening&)> addToGroup;
        std::function<void(const Opening&)> setNickname;
        // "friend", "outgoing", "incoming" or "stranger".
        std::function<QString(const QString& userId)> relationshipFor;
        std::function<bool(const QString& userId)> isFriendCached;
        std::function<QCoro::Task<chat::SendRequestResult>(QString userId)> sendRequest;
        std::function<void(const QString& text, qint64 durationMs)> snack;
    };

    ChatAvatarActionsSheet(core::ProviderScope& scope, std::function<void(const ChatToOpen&)> openChat,
                           QObject* parent = nullptr);
    ~ChatAvatarActionsSheet() override;

    void setActions(Actions actions);
    void show(Opening opening);
    Q_INVOKABLE void dismiss();
    // "Message": closes the sheet and opens the conversation.
    Q_INVOKABLE void openChat();
    // The avatar: a group's information, or the person's profile.
    Q_INVOKABLE void openProfile();
    // A quick or list action by its key ("message", "call", "forward", "members", "add",
    // "accept", "requested", "add_to_group", "nickname").
    Q_INVOKABLE void trigger(const QString& key);

    bool isOpen() const { return open_; }
    const Opening& opening() const { return opening_; }
    QString displayName() const { return opening_.displayName; }
    QString initials() const;
    // Each {"key", "label", "glyph", "color"} ("" colour: the theme's primary).
    QVariantList quickActions() const;
    QVariantList listActions() const;

    // The snack after a contact request the server took: its answer says whether the two
    // are contacts now ("accepted") or the request waits.
    static QString requestSentText(const chat::SendRequestResult& result);
    // The snack after a refused request, from the error's text.
    static QString requestFailedText(const QString& error);

Q_SIGNALS:
    void changed();

private:
    QString relationship() const;
    void startVoiceCall();
    void sendContactRequest();
    QCoro::Task<> runContactRequest(QPointer<ChatAvatarActionsSheet> self, quint64 shownAt, QString userId);
    static QCoro::Task<> runForward(QPointer<ChatAvatarActionsSheet> self, quint64 shownAt, Opening chosen);
    bool stillShown(quint64 shownAt) const { return open_ && shown_ == shownAt; }
    void snack(const QString& text, qint64 durationMs = 4000);
    QObject* avatarObject() const;
    QObject* groupAvatarObject() const;

    core::ProviderScope& scope_;
    std::function<void(const ChatToOpen&)> openChat_;
    Actions actions_;
    Opening opening_;
    bool open_ = false;
    // Counts the openings: an answer that lands after the sheet was shown anew is dropped.
    quint64 shown_ = 0;
    std::unique_ptr<RefreshingUserAvatar> avatar_;
    std::unique_ptr<GroupAvatarState> groupAvatar_;
};

}  // namespace velm::app
