#pragma once

#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
struct Message;
}

namespace velm::app {

class ChatScreenState;
class Navigator;

// The conversation screen's doors to its details pages: the chat's starred messages (the
// header menu), the delivery details of one's own message (the message menu), the
// announcement pager (the banner) and the contact's or group's details (the header). Each
// page opens with the details transition and its answer, a message to show, scrolls the chat.
class ChatScreenInfoRoutes {
public:
    explicit ChatScreenInfoRoutes(ChatScreenState& screen) : s_(screen) {}

    // The first of the open conversation, the group id and the chat id that is not empty.
    std::optional<QString> starredConversationId() const;
    void openStarredMessagesList();
    void openMessageInfo(const chat::Message& message);
    void openAnnouncement(const QString& messageId);
    // The header's details: the contact's page of a direct chat, the group's of a group.
    void openDetails();

    // The page's view-model is shown as given and deleted once its route is gone.
    static int pushOwnedPage(Navigator& navigator, const QString& name, QObject* model, const QUrl& view);

private:
    // The chat's starred list, in the chat's form (a group's names its senders) and reacting
    // through the chat; `jump` closes the list's route itself.
    void pushStarredPage(const QString& conversationId, const QString& title,
                         std::function<void(int listHandle, const QString& messageId)> jump);
    static QCoro::Task<> jumpAfterDetails(QPointer<ChatScreenState> self, std::shared_ptr<std::optional<QString>> answer,
                                          int handle);

    ChatScreenState& s_;
};

}  // namespace velm::app
