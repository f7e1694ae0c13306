#pragma once

#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class ChatSession;
}

namespace velm::app {

class DialogService;
class SnackBarHost;

struct BubbleTheme;
class MessageBubbleViewModel;

// Where the message info page reads from: the stored row (throws when the database cannot
// be read) and the backend's delivery answer (throws on failure).
struct MessageInfoServices {
    std::function<std::optional<chat::Message>(const QString& messageId)> localRow;
    std::function<QCoro::Task<QJsonValue>(QString messageId)> deliveryInfo;
    // The names of mentioned users: this device's users first, then the backend's profiles
    // of those still missing; throws when the local lookup fails.
    std::function<QCoro::Task<QHash<QString, QString>>(QStringList userIds)> mentionLabels;
};
MessageInfoServices withDefaultMessageInfo(MessageInfoServices services);

namespace message_info {
// The answer as a string-keyed map; throws std::runtime_error
// ("get_group_message_delivery_info: expected map, got <type>") for anything else.
QJsonObject coerceRpcResultToMap(const QJsonValue& value);
// "recipients" as a list of maps; anything unusable gives an empty list.
QList<QJsonObject> coerceRecipientsList(const QJsonValue& value);
bool hasInstant(const QJsonValue& value);
std::optional<QDateTime> parseTs(const QJsonValue& value);
// Local "yyyy-MM-dd HH:mm", or "—".
QString fmt24h(const std::optional<QDateTime>& time);
QString friendlyMessageInfoLoadError(const QString& failure);
}  // namespace message_info

// Who received and read one of the user's own messages: this device's row at once, then
// the backend's per-recipient times, refreshed every 5 seconds while the page is open and
// only while the account it was opened under is still the signed-in one.
class MessageInfoScreen final : public QObject {
    Q_OBJECT
    // "loading", "loadError", "rejected" or "data".
    Q_PROPERTY(QString bodyState READ bodyState NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool isGroup READ isGroup CONSTANT)
    Q_PROPERTY(QString sentText READ sentText NOTIFY changed)
    Q_PROPERTY(QString deliveredText READ deliveredText NOTIFY changed)
    Q_PROPERTY(QString seenText READ seenText NOTIFY changed)
    // The read-only bubble of the row, or null: then the plain box with previewText.
    Q_PROPERTY(QObject* previewBubble READ previewBubble NOTIFY changed)
    Q_PROPERTY(QString previewText READ previewText NOTIFY changed)
    // Groups: "waiting", "memberError", "sections" or "noRecipients".
    Q_PROPERTY(QString membersState READ membersState NOTIFY changed)
    Q_PROPERTY(QString serverError READ serverError NOTIFY changed)
    // [{"title", "color", "rows": [{"userId", "name", "subtitle", "badge"}]}], seen first.
    Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)

public:
    struct Input {
        QString messageId;
        QDateTime sentAt;
        std::optional<QString> text;
        QString type;
        bool isGroup = false;
        std::shared_ptr<const BubbleTheme> theme;
        // Who the text's mentions name at first (user id -> label); a group's text has
        // them looked up once its row is read.
        QHash<QString, QString> mentionNames;
        QPointer<SnackBarHost> snacks;
    };

    MessageInfoScreen(Input input, MessageInfoServices services = {}, QObject* parent = nullptr);
    ~MessageInfoScreen() override;

    // Paints this device's row, then asks the server; the 5-second refresh starts.
    void start();
    // The page went away: the refresh stops and late answers change nothing.
    void close();

    QCoro::Task<> bootstrap();
    QCoro::Task<> mergeRpcInBackground();
    QCoro::Task<> loadSilently();
    QCoro::Task<> refreshFromServer();
    QCoro::Task<> retryAfterServerRejected();

    Q_INVOKABLE void retry();
    Q_INVOKABLE void retryMembers();
    Q_INVOKABLE void refresh();

    QString bodyState() const;
    QString errorText() const;
    bool isGroup() const { return in_.isGroup; }
    QString sentText() const;
    QString deliveredText() const;
    QString seenText() const;
    QObject* previewBubble() const;
    QString previewText() const;
    QString membersState() const;
    QString serverError() const { return serverError_.value_or(QString()); }
    QVariantList sections() const;
    bool refreshing() const { return timer_.isActive(); }

Q_SIGNALS:
    void changed();

private:
    // One read of the backend's answer: the pull and the retries show their failure first
    // cleared; the refreshes read this device's row again; the 5-second one fails silently.
    struct ServerRead {
        bool clearErrorFirst = false;
        bool rereadRow = false;
        bool silent = false;
    };
    QCoro::Task<> readServer(ServerRead how);
    struct Payload {
        std::optional<QJsonObject> result;
        std::optional<chat::Message> row;
    };
    // Still the open page of the account it was opened under.
    bool current(const ScreenScope::Guard& guard) const;
    void setPayload(Payload payload);
    void makeBubble();
    // A group's text names its mentions once per row, after the preview is first drawn.
    static QCoro::Task<> resolveMentions(QPointer<MessageInfoScreen> self, QString messageId, QStringList userIds);
    QList<QJsonObject> recipients() const;

    Input in_;
    MessageInfoServices services_;
    ScreenScope screen_;
    std::weak_ptr<chat::ChatSession> session_;
    core::TimerHandle timer_;
    QMetaObject::Connection sessionWatch_;
    std::optional<Payload> payload_;
    bool loading_ = true;
    std::optional<QString> loadError_;
    std::optional<QString> serverError_;
    std::unique_ptr<MessageBubbleViewModel> bubble_;
    std::optional<QString> mentionsResolvedFor_;
};

}  // namespace velm::app
