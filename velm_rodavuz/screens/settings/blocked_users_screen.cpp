#include "velm_rodavuz/screens/settings/blocked_users_screen.h"

#include "core/async.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QJsonObject>
#include <QVariantMap>

namespace velm::app {

namespace {

class ChatBlockedUsersBackend final : public BlockedUsersBackend {
public:
    QCoro::Task<QList<chat::BlockedUser>> blockedUsers() override {
        chat::BlockService service;
        co_return co_await service.getBlockedUsers();
    }
    QCoro::Task<QJsonArray> profiles(QStringList ids) override {
        auto query = supabase::SupabaseClient::instance()
                         .from(QStringLiteral("profiles"))
                         .select(QStringLiteral("id, username, display_name"))
                         .in(QStringLiteral("id"), ids)
                         .timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
        auto pending = query.execute();
        const QJsonValue rows = co_await std::move(pending);
        co_return rows.toArray();
    }
    QCoro::Task<bool> unblock(QString userId) override {
        chat::BlockService service;
        co_return co_await service.unblockUser(userId);
    }
};

std::optional<QString> textOf(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

QString scopeLabel(int scope) {
    switch (chat::BlockScope(scope)) {
    case chat::BlockScope::messagesOnly: return QStringLiteral("Messages only");
    case chat::BlockScope::callsOnly: return QStringLiteral("Calls only");
    case chat::BlockScope::all: break;
    }
    return QStringLiteral("Messages and calls");
}

}  // namespace

std::shared_ptr<BlockedUsersBackend> chatBlockedUsersBackend() { return std::make_shared<ChatBlockedUsersBackend>(); }

BlockedUsersScreen::BlockedUsersScreen(std::shared_ptr<BlockedUsersBackend> backend,
                                       std::function<SnackBarHost&()> snackBars, QObject* parent)
    : QObject(parent), backend_(std::move(backend)), snackBars_(std::move(snackBars)) {}

BlockedUsersScreen::~BlockedUsersScreen() { screen_.close(); }

QString BlockedUsersScreen::errorText() const {
    return error_ ? QStringLiteral("Could not load blocked users:\n") + *error_ : QString();
}

QVariantList BlockedUsersScreen::rows() const {
    QVariantList out;
    for (const Row& row : rows_) {
        const QString name = row.displayName.value_or(QString()).trimmed();
        const QString username = row.username.value_or(QString()).trimmed();
        QString title = QStringLiteral("Unknown user");
        if (!name.isEmpty()) {
            title = name;
        } else if (!username.isEmpty()) {
            title = QStringLiteral("@") + username;
        }
        QStringList parts;
        if (!name.isEmpty() && !username.isEmpty()) parts << QStringLiteral("@") + username;
        parts << scopeLabel(row.scope);
        out << QVariantMap{{"id", row.id},
                           {"title", title},
                           {"subtitle", parts.join(QStringLiteral(" \u00b7 "))},
                           {"unblocking", unblocking_.contains(row.id)}};
    }
    return out;
}

void BlockedUsersScreen::reload() { core::start(load(), QStringLiteral("blocked users load")); }

QCoro::Task<> BlockedUsersScreen::load() {
    auto guard = screen_.guard();
    loading_ = true;
    error_.reset();
    Q_EMIT changed();
    std::shared_ptr<BlockedUsersBackend> backend = backend_;
    QList<Row> loaded;
    std::optional<QString> failure;
    try {
        const QList<chat::BlockedUser> blocks = co_await backend->blockedUsers();
        if (!blocks.isEmpty()) {
            QStringList ids;
            for (const chat::BlockedUser& b : blocks) ids << b.userId;
            const QJsonArray profiles = co_await backend->profiles(ids);
            QSet<QString> found;
            for (const QJsonValue& value : profiles) {
                const QJsonObject p = value.toObject();
                const QString id = p.value(QLatin1String("id")).toString();
                if (!ids.contains(id) || found.contains(id)) continue;
                found.insert(id);
                loaded << Row{id, textOf(p.value(QLatin1String("username"))),
                              textOf(p.value(QLatin1String("display_name"))), 0};
            }
            for (const QString& id : ids)
                if (!found.contains(id)) loaded << Row{id, std::nullopt, std::nullopt, 0};
            for (Row& row : loaded)
                for (const chat::BlockedUser& b : blocks)
                    if (b.userId == row.id) row.scope = int(b.scope);
        }
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!guard.alive()) co_return;
    loading_ = false;
    if (failure) {
        error_ = failure;
    } else {
        rows_ = loaded;
    }
    Q_EMIT changed();
}

void BlockedUsersScreen::unblockUser(const QString& userId) {
    core::start(unblock(userId), QStringLiteral("blocked users unblock"));
}

QCoro::Task<> BlockedUsersScreen::unblock(QString userId) {
    if (unblocking_.contains(userId)) co_return;
    auto guard = screen_.guard();
    unblocking_.insert(userId);
    Q_EMIT changed();
    std::shared_ptr<BlockedUsersBackend> backend = backend_;
    bool done = false;
    try {
        done = co_await backend->unblock(userId);
    } catch (...) {
        done = false;
    }
    if (!guard.alive()) co_return;
    unblocking_.remove(userId);
    if (done) rows_.removeIf([&userId](const Row& row) { return row.id == userId; });
    Q_EMIT changed();
    snackBars_().show(done ? QStringLiteral("Unblocked") : QStringLiteral("Could not unblock, try again"), 4000);
}

}  // namespace velm::app
