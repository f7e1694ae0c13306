#include "velm_rodavuz/screens/chat/group_reinvite_banner.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

GroupReinviteBanner::GroupReinviteBanner(ChatSafetyServices services, SnackBarHost& snacks,
                                         std::function<QCoro::Task<>()> onAccepted, QObject* parent)
    : QObject(parent), services_(std::move(services)), snacks_(&snacks), onAccepted_(std::move(onAccepted)) {}

void GroupReinviteBanner::show(const QString& conversationId, const QString& groupName) {
    if (conversationId_ == conversationId && groupName_ == groupName) return;
    conversationId_ = conversationId;
    groupName_ = groupName;
    Q_EMIT changed();
}

QString GroupReinviteBanner::text() const {
    const QString name = groupName_.trimmed();
    if (name.isEmpty()) return QStringLiteral("You've been invited to rejoin this group.");
    return QStringLiteral("You've been invited to rejoin \"") + name + QStringLiteral("\".");
}

void GroupReinviteBanner::accept() { run(true); }
void GroupReinviteBanner::decline() { run(false); }

void GroupReinviteBanner::run(bool accepting) {
    if (busy_ || conversationId_.isEmpty()) return;
    busy_ = true;
    Q_EMIT changed();
    QPointer<GroupReinviteBanner> self(this);
    if (accepting)
        core::start(acceptSteps(self), QStringLiteral("group re-invite join"));
    else
        core::start(declineSteps(self), QStringLiteral("group re-invite decline"));
}

QCoro::Task<> GroupReinviteBanner::acceptSteps(QPointer<GroupReinviteBanner> self) {
    // Taken before any wait: a join usually replaces the banner by the composer.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    const ChatSafetyServices services = self->services_;
    const std::function<QCoro::Task<>()> onAccepted = self->onAccepted_;
    const QString id = self->conversationId_;
    QPointer<SnackBarHost> snacks = self->snacks_;
    std::optional<QString> error;
    try {
        auto joining = services.acceptGroupInvite(id);
        co_await std::move(joining);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (error) {
        if (self) {
            self->busy_ = false;
            Q_EMIT self->changed();
            if (snacks) snacks->show(QStringLiteral("Could not accept invite: ") + *error);
        }
        co_return;
    }
    std::optional<QString> recheckError;
    try {
        chat::ChatSession::requireStillCurrent(session);
        if (onAccepted) {
            auto rechecking = onAccepted();
            co_await std::move(rechecking);
        }
    } catch (...) {
        recheckError = core::currentExceptionText();
    }
    if (recheckError) Logger::warning(QStringLiteral("JOINED_NOTICE: onAccepted callback failed: ") + *recheckError);
    Logger::info(QStringLiteral("JOINED_NOTICE: in-chat banner sending for ") + id);
    std::optional<QString> noticeError;
    try {
        // The notice goes through the messaging of the account that joined, or not at all.
        chat::ChatSession::requireStillCurrent(session);
        auto posting = services.sendJoinedNotice(id);
        const bool ok = co_await std::move(posting);
        Logger::info(QStringLiteral("JOINED_NOTICE: in-chat banner result ok=") +
                     (ok ? QStringLiteral("true") : QStringLiteral("false")));
    } catch (...) {
        noticeError = core::currentExceptionText();
    }
    if (noticeError) Logger::warning(QStringLiteral("JOINED_NOTICE: in-chat banner failed: ") + *noticeError + QStringLiteral("\n"));
    if (!self) co_return;
    self->busy_ = false;
    Q_EMIT self->changed();
}

QCoro::Task<> GroupReinviteBanner::declineSteps(QPointer<GroupReinviteBanner> self) {
    const ChatSafetyServices services = self->services_;
    const QString id = self->conversationId_;
    QPointer<SnackBarHost> snacks = self->snacks_;
    std::optional<QString> error;
    try {
        auto declining = services.declineGroupInvite(id);
        co_await std::move(declining);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!self) co_return;
    self->busy_ = false;
    Q_EMIT self->changed();
    if (error && snacks) snacks->show(QStringLiteral("Could not decline invite: ") + *error);
}

}  // namespace velm::app
