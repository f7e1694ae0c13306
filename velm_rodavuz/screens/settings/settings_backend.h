#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::chat {
class ChatSelection;
class ClearFilter;
}  // namespace velm::chat

namespace velm::app {

class EncryptionSetupBackend;

// The answer of the backend's "delete-account" function.
struct DeleteAccountAnswer {
    int status = 0;
    QJsonValue data;  // the body as JSON, or as text when it is none
};

// What the settings page asks of the account's services beyond the preferences; tests
// script it.
class SettingsBackend {
public:
    virtual ~SettingsBackend() = default;
    // The backend session's user, none without a session.
    virtual std::optional<QString> currentUserId() = 0;
    // The account's devices other than this one; throws when the registry cannot be read.
    virtual QCoro::Task<int> countOtherDevices(QString userId) = 0;
    // Push token, this device's key id, the registry revoke and the key wipe.
    virtual std::shared_ptr<EncryptionSetupBackend> device() = 0;
    // The user's own sign-out through the shell.
    virtual QCoro::Task<> signOut() = 0;
    // Removes "encryption_setup_complete_" + user id.
    virtual void clearSetupFlag(QString userId) = 0;
    // Throws only when the backend cannot be reached.
    virtual QCoro::Task<DeleteAccountAnswer> invokeDeleteAccount(QString userId) = 0;
    // Empties the local messages, chats, users and settings tables.
    virtual void resetDatabase() = 0;
    // While the account's database is open: deletes the media files its messages name;
    // answers what could not be removed.
    virtual QCoro::Task<QStringList> removeMediaFiles() = 0;
    // After the sign-out: the account's database files and its preference keys; answers
    // what could not be removed.
    virtual QCoro::Task<QStringList> removeAccountFiles(QString userId) = 0;
    virtual QCoro::Task<int> clearChatsFiltered(chat::ChatSelection selection, chat::ClearFilter filter) = 0;
    virtual QCoro::Task<int> deleteChatsFiltered(chat::ChatSelection selection) = 0;
    // The support account's id: the cached one, else looked up; none when there is none.
    virtual QCoro::Task<std::optional<QString>> supportUserId() = 0;
    // Makes the support account a local contact named "Support"; failures are the caller's to ignore.
    virtual void storeSupportUser(QString userId) = 0;
    // Starts the downloads deferred by the network rule; failures are the caller's to ignore.
    virtual QCoro::Task<> resumeDeferredAutoDownloads() = 0;
};

// The chat library's services over the backend client; signOut is the shell's sign-out by
// the user.
std::shared_ptr<SettingsBackend> chatSettingsBackend(core::ProviderScope& scope, std::function<QCoro::Task<>()> signOut);

}  // namespace velm::app
