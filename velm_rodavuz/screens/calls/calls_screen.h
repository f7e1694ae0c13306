#pragma once

#include "core/date_time.h"
#include "velm_chat/services/data/message_views.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ChatAvatarActionsSheet;
class DialogService;
class Navigator;
class SnackBarHost;
class UserAvatarState;

// "Calls": the signed-in user's one-to-one calls from the local call records, newest first
// under day headers, each with its other party, direction, outcome and length, the time of
// day and "Call back"; searchable by name, filterable to missed calls, and clearable.
class CallsScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool signedIn READ signedIn CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(bool searchMode READ searchMode NOTIFY changed)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(QString filterLabel READ filterLabel NOTIFY changed)
    // The sheet a row's picture opens and the views its "Forward" and "Set nickname" open;
    // null when the screen has none.
    Q_PROPERTY(QObject* avatarActions READ avatarActionsObject CONSTANT)
    Q_PROPERTY(QObject* personActions READ personActions CONSTANT)

public:
    struct PeerInfo {
        QString name;
        std::optional<QString> avatarUrl;
    };
    struct AvatarSheet {
        ChatAvatarActionsSheet* sheet = nullptr;
        QObject* personActions = nullptr;
    };
    struct Services {
        std::function<std::optional<QString>()> currentUserId;
        std::function<chat::MessageListQuery()> watch;
        std::function<qint64()> clearHistory;
        // Local then server look-up of a user; "Unknown" when neither knows them.
        std::function<QCoro::Task<PeerInfo>(QString userId)> resolvePeer;
        std::function<QCoro::Task<QString>(QString userId)> directChatId;
        QPointer<Navigator> navigator;
        QPointer<SnackBarHost> snackBars;
        QPointer<DialogService> dialogs;
        // The screen closed: its route left the navigator, or, without one, the screen went.
        std::function<void()> closed;
        // The navigator route the screen is drawn in; 0 when none.
        int routeHandle = 0;
        // Makes the avatar sheet of the rows' pictures, owned by the screen; without it a
        // picture takes no tap.
        std::function<AvatarSheet(QObject* parent)> makeAvatarSheet;
    };
    // Fills what is empty with the program's own (the chat database, the backend client).
    static Services programServices(Services services);

    explicit CallsScreen(Services services, QObject* parent = nullptr);
    ~CallsScreen() override;

    bool signedIn() const { return bool(query_); }
    bool loading() const { return !loaded_; }
    QString errorText() const { return errorText_; }
    QVariantList rows() const { return rows_; }
    QString emptyText() const;
    bool searchMode() const { return searchMode_; }
    QString query() const { return query_text_; }
    QString filterLabel() const { return missedOnly_ ? QStringLiteral("Missed") : QStringLiteral("All"); }

    Q_INVOKABLE void setSearchMode(bool on);
    Q_INVOKABLE void setQuery(const QString& text);
    Q_INVOKABLE void toggleFilter();
    Q_INVOKABLE void clearHistory();
    Q_INVOKABLE void callBack(int index);
    // The row's picture: the avatar sheet of its other party, over their direct chat.
    Q_INVOKABLE void openAvatarSheet(int index);
    ChatAvatarActionsSheet* avatarSheet() const { return avatarSheet_.sheet; }
    QObject* personActions() const { return avatarSheet_.personActions; }

    // "Today", "Yesterday", a weekday, "5 Mar", "5 Mar 2024".
    static QString dayLabel(const QDate& day, const QDateTime& now);
    // 1:05, 1:02:05.
    static QString lengthText(qint64 seconds);

Q_SIGNALS:
    void changed();

private:
    struct Row {
        QString id, callerId, calleeId, status;
        core::DateTime createdAt;
        std::optional<qint64> durationSecs;
    };
    void setRecords(const std::vector<chat::Message>& records);
    void followRoute();
    void tellClosed();
    void rebuild();
    void warmPeers(const std::vector<Row>& rows);
    static QCoro::Task<> resolveOnce(QPointer<CallsScreen> self, QString userId);
    static QCoro::Task<> runClear(QPointer<CallsScreen> self);
    static QCoro::Task<> runAvatarSheet(QPointer<CallsScreen> self, QString peerId, QString name);
    QObject* avatarActionsObject() const;
    // The other party's picture, shared by every row of theirs.
    UserAvatarState* avatarFor(const QString& userId, const QString& name);

    Services services_;
    AvatarSheet avatarSheet_;
    std::optional<QString> me_;
    chat::MessageListQuery query_;
    std::vector<Row> records_;
    QVariantList rows_;
    QHash<QString, PeerInfo> peers_;
    std::map<QString, std::unique_ptr<UserAvatarState>> avatars_;
    QSet<QString> resolving_;
    QString errorText_;
    QString query_text_;
    bool loaded_ = false;
    bool searchMode_ = false;
    bool missedOnly_ = false;
    bool closedTold_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::app
