#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace velm::app {

// What a conversation screen is opened with. Callers name the same things differently
// ("contactName" or "displayName", "contactId", "peerId" or "peerUserId", "initiallyBlocked"
// or "initialBlocked"); every spelling is read, empty texts count as none.
struct ChatScreenConfig {
    QString contactName;
    std::optional<QString> chatId;
    std::optional<QString> contactId;
    std::optional<QString> groupId;
    bool isGroup = false;
    std::optional<QString> sharedText;
    // Content shared into the program from outside, taken to its send preview when the
    // screen opens. sharedFiles holds maps {"path": text, "isImage": bool}; sharedDocument
    // {"path", "fileName", "mimeType", "fileSize"}; sharedContact {"name", "phones"}.
    QVariantList sharedFiles;
    std::optional<QString> sharedImagePath;
    std::optional<QString> sharedVideoPath;
    std::optional<QVariantMap> sharedDocument;
    std::optional<QVariantMap> sharedContact;
    std::optional<QString> scrollToMessageId;
    bool initiallyBlocked = false;
    bool isNoteToSelf = false;
    // Shown inside the desktop split view (which names its views), not pushed as a page.
    bool inSplitView = false;

    static ChatScreenConfig fromArguments(const QVariantMap& arguments);
};

}  // namespace velm::app
