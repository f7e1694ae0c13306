#pragma once

#include "core/date_time.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;

// An outgoing text, GIF or contact card.
struct TextSend {
    QString senderId;
    QString messageType = QStringLiteral("text");  // "text", "gif" or "contact"
    QString providedMessageId;
    std::optional<QString> replyToMessageId{};
    std::optional<QString> replyPreviewContent{};
    std::optional<QString> replyMediaPath{};
    std::optional<QString> replyMessageType{};
    bool isForwarded = false;
    std::optional<QString> forwardedFrom{};
    int forwardCount = 0;
    bool isAnnouncement = false;
};

// A message of the notes-to-self chat, which never leaves the device.
struct NoteToSelf {
    QString messageId;
    QString senderId;
    QString messageType = QStringLiteral("text");
    std::optional<QString> content{};
    std::optional<QString> forwardedFrom{};
    bool isForwarded = false;
    std::optional<qint64> mediaDuration{};
    std::optional<QString> mediaMimeType{};
    std::optional<QString> mediaPath{};
    std::optional<qint64> mediaSize{};
    std::optional<QString> originalFilename{};
    std::optional<QString> replyMediaPath{};
    std::optional<QString> replyMessageType{};
    std::optional<QString> replyPreview{};
    std::optional<QString> replyToMessageId{};
    std::optional<QString> videoDimensions{};
    std::optional<QString> videoThumbnailPath{};
    std::optional<QList<double>> waveform{};
};

// A new row made on this device: no reactions, links or flags, created and updated now.
MessagesCompanion newLocalRow(const QString& id, const QString& chatId, const QString& senderId, const QString& type,
                              const QString& status, const QString& mentions, const core::DateTime& now,
                              qint64 sequence);

// Rows the user creates on this device, stored before anything is sent, and the chat
// previews that show them at once.
class LocalSends {
public:
    // The row ("sending") and the chat preview in one transaction; an id that exists fails
    // and leaves nothing.
    Message sendTextMessage(const QString& chatId, const QString& content, const TextSend& send);
    // The row ("sent"), then the preview (the text whole); the unread count is left alone.
    Message sendNoteToSelfMessage(const QString& chatId, const NoteToSelf& note);
    // A call record, once per call id: none when the row exists. The preview is the caller's.
    std::optional<Message> insertLocalCallSystemMessage(const QString& messageId, const QString& chatId,
                                                        const QString& content, const QString& senderId);
    // A preview without a sender, status "sent".
    void updateChatLastMessage(const QString& chatId, const QString& previewText, const QString& messageId,
                               const core::DateTime& time);
    // After deletions: the newest stored row becomes the preview, or "No messages yet".
    void refreshChatPreview(const QString& chatId);
    // Queues a decryption-failure report until this device holds the account key: at most
    // 500 ids, oldest dropped, no repeats. Never throws.
    QCoro::Task<> enqueueDeferredDecryptReport(QString userId, QString messageId);

protected:
    ~LocalSends() = default;

private:
    DatabaseService& service();
};

}  // namespace velm::chat
