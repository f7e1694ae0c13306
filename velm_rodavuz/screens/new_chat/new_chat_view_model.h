#pragma once

#include "velm_rodavuz/screens/contacts/chat_opener.h"
#include "velm_rodavuz/utils/debounced_user_search.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
template <typename T>
class Completer;
}

namespace velm::chat {
struct IntroNote;
struct SendRequestResult;
}  // namespace velm::chat

namespace velm::app {

class UserAvatarState;

class DialogService;
class Navigator;
class SnackBarHost;

// What the new-chat screen does outside itself; the defaults reach the backend, the
// friendship cache and the encryption service. Tests replace them.
struct NewChatActions {
    std::function<std::optional<QString>()> signedInUserId;
    std::function<QCoro::Task<QList<QJsonObject>>(QString text)> search;
    std::function<QString(const QString& userId)> relationshipFor;
    std::function<bool(const QString& userId)> isSupport;
    std::function<QCoro::Task<bool>(QString me, QString peer)> canEncrypt;
    // The note sealed for the peer.
    std::function<QCoro::Task<chat::IntroNote>(QString note, QString me, QString peer)> sealNote;
    std::function<QCoro::Task<chat::SendRequestResult>(QString peer, std::optional<chat::IntroNote> note)> sendRequest;
    std::function<QCoro::Task<>(QString peer)> cancelRequest;
    std::function<QCoro::Task<QString>(QString peer)> acceptRequest;
    std::function<QCoro::Task<bool>(QString peer, QString name)> decline;
    // The conversation id of the direct chat with the peer.
    std::function<QCoro::Task<QString>(QString peer)> openDirectConversation;
    std::function<void(const QJsonObject& row)> saveUser;
    // The pictures of the users a search found (friends only), not awaited.
    std::function<void(QStringList userIds)> syncAvatars;
    // Where the conversation opens; by default the screen is popped and "chat" pushed.
    ChatOpener opener;

    static NewChatActions live(DialogService& dialogs, SnackBarHost& snacks);
};

// The new-chat screen: an exact-username search whose rows open a conversation with a
// friend or the support account, and otherwise lead to a friend request with an optional
// encrypted note.
class NewChatViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(bool sheetOpen READ sheetOpen NOTIFY sheetChanged)
    Q_PROPERTY(QString sheetTitle READ sheetTitle NOTIFY sheetChanged)
    Q_PROPERTY(QString sheetSubtitle READ sheetSubtitle NOTIFY sheetChanged)
    Q_PROPERTY(QString note READ note WRITE setNote NOTIFY sheetChanged)
    Q_PROPERTY(QString counterText READ counterText NOTIFY sheetChanged)
    Q_PROPERTY(bool counterError READ counterError NOTIFY sheetChanged)

public:
    static constexpr int kNoteMax = 100;
    static constexpr qint64 kDebounceMs = DebouncedUserSearch::kDebounceMs;

    NewChatViewModel(NewChatActions actions, Navigator& navigator, SnackBarHost& snacks, DialogService& dialogs,
                     QString initialUsername = {}, QObject* parent = nullptr);
    ~NewChatViewModel() override;

    QString query() const { return search_.query(); }
    void setQuery(const QString& text);
    bool searching() const { return search_.searching(); }
    QVariantList rows() const;
    QString emptyTitle() const;
    QString emptyText() const;

    // "New group": the new-group screen, in this screen's place over the split view.
    Q_INVOKABLE void openNewGroup();
    // The row's action: open, the request sheet, or the outgoing or incoming sheet.
    Q_INVOKABLE void activate(int index);

    bool sheetOpen() const { return sheet_.has_value(); }
    QString sheetTitle() const;
    QString sheetSubtitle() const;
    QString note() const { return note_; }
    // Refuses what goes past the maximum.
    void setNote(const QString& text);
    QString counterText() const;
    bool counterError() const;
    Q_INVOKABLE void sendFromSheet();
    Q_INVOKABLE void cancelSheet();

    QCoro::Task<> confirmAndSendRequest(QString userId, QString username);
    QCoro::Task<> showOutgoingSheet(QString userId, QString username);
    QCoro::Task<> showIncomingSheet(QString userId, QString username);
    QCoro::Task<> openExistingChat(QJsonObject row);

Q_SIGNALS:
    void changed();
    void sheetChanged();

private:
    struct Sheet {
        QString username;
        std::shared_ptr<core::Completer<std::optional<QString>>> done;
    };
    QCoro::Task<std::optional<QString>> showSendRequestSheet(QString username);
    void closeSheet(std::optional<QString> answer);

    NewChatActions actions_;
    Navigator& navigator_;
    SnackBarHost& snacks_;
    DialogService& dialogs_;
    ScreenScope scope_;
    DebouncedUserSearch search_;
    std::optional<Sheet> sheet_;
    QString note_;
    // Each found person's picture state, kept while the screen lives.
    mutable std::map<QString, std::unique_ptr<UserAvatarState>> avatars_;
};

}  // namespace velm::app
