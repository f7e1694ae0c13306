#include "velm_rodavuz/screens/contacts/contact_share_flow.h"

#include "core/async.h"
#include "core/completer.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QPointer>

#include <memory>

namespace velm::app::contact_share_flow {

QString encodeVelmUserShare(const std::optional<QString>& displayName, const std::optional<QString>& username) {
    const QString user = username.value_or(QString()).trimmed();
    const QString name = displayName.value_or(QString()).trimmed();
    return QStringLiteral("velm user: ") + (name.isEmpty() ? user : name) + QStringLiteral(" (@") + user + QLatin1Char(')');
}

namespace {

// The sheet's answer, none when it was dismissed.
QCoro::Task<std::optional<ForwardRequest>> pickedThrough(QPointer<ForwardSheet> sheet) {
    auto picked = std::make_shared<core::Completer<std::optional<ForwardRequest>>>();
    sheet->show(false, [picked](ForwardRequest request) { picked->complete(std::optional<ForwardRequest>(std::move(request))); });
    const QMetaObject::Connection closing =
        QObject::connect(sheet.data(), &ForwardSheet::dismissed, sheet.data(), [picked]() { picked->complete(std::nullopt); });
    const QMetaObject::Connection gone =
        QObject::connect(sheet.data(), &QObject::destroyed, [picked]() { picked->complete(std::nullopt); });
    std::optional<ForwardRequest> answer = co_await picked->wait();
    QObject::disconnect(closing);
    QObject::disconnect(gone);
    co_return answer;
}

QCoro::Task<bool> sendIfSameAccount(SendText send, QString content, QString chatId) {
    if (!send) co_return false;
    auto sending = send(std::move(content), std::move(chatId));
    const bool sent = co_await std::move(sending);
    co_return sent;
}

}  // namespace

SendText sendingAs(SendText send, std::function<std::optional<QString>()> signedInUserId) {
    const std::optional<QString> owner = signedInUserId ? signedInUserId() : std::nullopt;
    return [send = std::move(send), signedInUserId, owner](QString content, QString chatId) {
        const bool same = owner && signedInUserId && signedInUserId() == owner;
        return sendIfSameAccount(same ? send : nullptr, std::move(content), std::move(chatId));
    };
}

QCoro::Task<bool> shareContactViaForwardSheet(ForwardSheet* sheetPtr, SnackBarHost* snacks, SendText send,
                                              std::optional<QString> displayName, std::optional<QString> username) {
    const QString user = username.value_or(QString()).trimmed();
    if (user.isEmpty()) {
        if (snacks) snacks->show(QStringLiteral("Could not look up this contact."), 4000);
        co_return false;
    }
    const QString text = encodeVelmUserShare(displayName, user);
    QPointer<ForwardSheet> sheet(sheetPtr);
    auto picking = pickedThrough(sheet);
    const std::optional<ForwardRequest> request = co_await std::move(picking);
    if (!request || request->targets.isEmpty()) co_return false;
    int reached = 0;
    for (const QString& conversationId : request->targets) {
        bool sent = false;
        QString error;
        try {
            if (request->caption) {
                auto captioning = send(*request->caption, conversationId);
                const bool captioned = co_await std::move(captioning);
                if (!captioned) Logger::warning(QStringLiteral("Share contact: caption not sent for ") + conversationId);
            }
            auto sharing = send(text, conversationId);
            sent = co_await std::move(sharing);
            if (!sent) error = QStringLiteral("not sent");
        } catch (...) {
            error = core::currentExceptionText();
        }
        if (sent) ++reached;
        else Logger::error(QStringLiteral("Share contact: send failed for ") + conversationId + QStringLiteral(": ") + error);
    }
    if (!snacks) co_return reached > 0;
    // Only the conversations that took the share count; none is a failure, never "Shared".
    if (reached == 0)
        snacks->show(QStringLiteral("Could not share @") + user, SnackBarHost::kDefaultDurationMs, SnackTone::Error);
    else if (reached == 1)
        snacks->show(QStringLiteral("Shared @") + user);
    else
        snacks->show(QStringLiteral("Shared @") + user + QStringLiteral(" with ") + QString::number(reached) + QStringLiteral(" chats"));
    co_return reached > 0;
}

}  // namespace velm::app::contact_share_flow
