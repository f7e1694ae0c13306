#pragma once

#include "velm_rodavuz/utils/screen_scope.h"

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
struct BlockedUser;
}

namespace velm::app {

class SnackBarHost;

// What the blocked users page reads and changes on the backend; tests script it.
class BlockedUsersBackend {
public:
    virtual ~BlockedUsersBackend() = default;
    // Throws when the blocks cannot be read.
    virtual QCoro::Task<QList<chat::BlockedUser>> blockedUsers() = 0;
    // Rows {"id", "username", "display_name"} of these profiles; throws on failure.
    virtual QCoro::Task<QJsonArray> profiles(QStringList ids) = 0;
    virtual QCoro::Task<bool> unblock(QString userId) = 0;
};

// The block service and the profiles table over the backend client.
std::shared_ptr<BlockedUsersBackend> chatBlockedUsersBackend();

// "Blocked users": the people the user blocked with what each block covers, and "Unblock".
class BlockedUsersScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

public:
    BlockedUsersScreen(std::shared_ptr<BlockedUsersBackend> backend, std::function<SnackBarHost&()> snackBars,
                       QObject* parent = nullptr);
    ~BlockedUsersScreen() override;

    bool loading() const { return loading_; }
    // "Could not load blocked users:\n" + the failure, or empty.
    QString errorText() const;
    // Each row: {"id", "title", "subtitle", "unblocking"}.
    QVariantList rows() const;

    Q_INVOKABLE void reload();
    Q_INVOKABLE void unblockUser(const QString& userId);

    QCoro::Task<> load();
    QCoro::Task<> unblock(QString userId);

Q_SIGNALS:
    void changed();

private:
    struct Row {
        QString id;
        std::optional<QString> username;
        std::optional<QString> displayName;
        int scope = 0;  // chat::BlockScope
    };

    std::shared_ptr<BlockedUsersBackend> backend_;
    std::function<SnackBarHost&()> snackBars_;
    ScreenScope screen_;
    bool loading_ = true;
    std::optional<QString> error_;
    QList<Row> rows_;
    QSet<QString> unblocking_;
};

}  // namespace velm::app
