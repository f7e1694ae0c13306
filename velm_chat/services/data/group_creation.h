#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The "Create" of a new group: the group is made on the server once, then its
// first key is set up. When the set-up fails the made group's id is kept, so that the next
// "Create" runs only the set-up for that group instead of making a second one.
class GroupCreation {
public:
    // Makes the server group and its local chat; answers the chat id.
    using CreateStep = std::function<QCoro::Task<QString>(QString name, QStringList memberIds)>;
    // Sets up the first key of the group with that id.
    using KeyStep = std::function<QCoro::Task<>(QString chatId)>;

    GroupCreation(CreateStep create, KeyStep setUpKeys)
        : create_(std::move(create)), setUpKeys_(std::move(setUpKeys)) {}

    // Answers the chat id once both steps passed; a failure of either reaches the caller.
    QCoro::Task<QString> run(QString name, QStringList memberIds) {
        if (!createdChatId_) {
            auto creating = create_(std::move(name), std::move(memberIds));
            QString id = co_await std::move(creating);
            createdChatId_ = std::move(id);
        }
        const QString chatId = *createdChatId_;
        auto settingUp = setUpKeys_(chatId);
        co_await std::move(settingUp);
        co_return chatId;
    }
    // The group made by an earlier run whose key set-up failed, if any.
    const std::optional<QString>& createdChatId() const { return createdChatId_; }

private:
    CreateStep create_;
    KeyStep setUpKeys_;
    std::optional<QString> createdChatId_;
};

}  // namespace velm::chat
