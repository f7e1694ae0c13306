#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

// What the message actions ask of the services around the screen; each missing one is
// filled with the one that reaches the real thing.
struct MessageActionServices {
    std::function<QCoro::Task<bool>(QString messageId, QString emoji, std::optional<QString> recipientId)> toggleReaction;
    // True when the announcement left the banner.
    std::function<QCoro::Task<bool>(QString messageId)> dismissAnnouncement;
    // Raises when the backend did not delete it.
    std::function<QCoro::Task<>(QString messageId)> deleteForEveryone;
    // The new text of an own text message; true when the backend and the local row took it.
    std::function<QCoro::Task<bool>(QString messageId, QString newText)> editText;
    // The row, its media files and its preview, on this device only.
    std::function<QCoro::Task<>(QString messageId)> deleteLocally;
    std::function<void(const QString& messageId, bool starred)> setStarred;
    std::function<void(const QString& text)> copyText;
    // The user a username names on the backend: {id, display name}; none when nobody; throws on failure.
    std::function<QCoro::Task<std::optional<std::pair<QString, QString>>>(QString username)> findUsername;
    std::function<bool(const QString& userId)> isFriend;
    std::function<bool(const QUrl& file)> openFile;
};
MessageActionServices withDefaultMessageActions(MessageActionServices services, core::ProviderScope* scope);

}  // namespace velm::app
