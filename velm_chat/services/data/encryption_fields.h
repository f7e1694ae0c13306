#pragma once

#include "core/date_time.h"

#include <QString>

#include <optional>

namespace velm::chat {

class DatabaseService;
struct Message;

// The edit columns of a server re-wrap: with setMessageEdited the row is marked edited at
// messageEditedAt, or now when none is given.
struct RewrapEdit {
    bool setMessageEdited = false;
    std::optional<core::DateTime> messageEditedAt{};
};

// The ciphertext columns of an own edit; each one not given is cleared, so a plaintext edit
// leaves no ciphertext behind.
struct EditCiphertext {
    std::optional<QString> encryptedContent{};
    std::optional<QString> iv{};
    std::optional<QString> authTag{};
};

// The encryption material, readable text, edit and forward columns of one message row.
// The writers that change the text read the row, write it and refresh the chat preview in
// one transaction; the preview changes only when the row is the chat's last message.
class EncryptionFields {
public:
    // Clears iv, tag and the caption ciphertext and marks the row unencrypted; logs and rethrows.
    void clearMessageEncryptionFieldsForPlaintextMedia(const QString& messageId);
    // Both columns are written, none clears them; logs and rethrows.
    void updateMessageCaptionCiphertext(const QString& messageId, const std::optional<QString>& ciphertext,
                                        const std::optional<QString>& iv);
    // A tag not given keeps the stored one; logs and rethrows.
    void updateMessageEncryptionMetadata(const QString& messageId, const QString& iv,
                                         const std::optional<QString>& authTag);
    // The text a later decryption produced; a failure is logged.
    void updateMessagePlaintextAfterDecryption(const QString& messageId, const QString& plaintext);
    // The row re-encrypted by the server; status and reply preview only when given. Logs
    // and rethrows.
    void patchTextMessageCryptoAfterServerRewrap(const QString& messageId, const QString& ciphertext,
                                                 const QString& iv, const std::optional<QString>& authTag,
                                                 const QString& plaintext, const std::optional<QString>& replyPreview,
                                                 const std::optional<QString>& status, const RewrapEdit& edit = {});
    // An edit made on another device; the edit time only when given. A failure is logged.
    void updateMessageAfterPlaintextEditFromServer(const QString& messageId, const QString& newText, bool edited,
                                                   const std::optional<core::DateTime>& editedAt);
    // The user's own edit; originalContent is the text before the first edit. Logs and rethrows.
    void applyOutgoingTextMessageEdit(const QString& messageId, const QString& newText, const QString& originalContent,
                                      bool encrypted, const core::DateTime& editedAt,
                                      const EditCiphertext& ciphertext = {});
    // An empty source is stored as none. A failure is logged.
    void updateMessageForwardMetadata(const QString& messageId, bool forwarded, const std::optional<QString>& source,
                                      qint64 forwardCount);

protected:
    ~EncryptionFields() = default;

private:
    // How a non-text row's new content becomes its preview.
    enum class CaptionPreview { none, captionOrLabel };
    // Writes the preview when the row (as read before the write) is its chat's last
    // message; answers whether it did.
    bool refreshPreviewIfLast(const Message& row, const QString& newText, CaptionPreview caption,
                              const std::optional<QString>& status);
    DatabaseService& service();
};

}  // namespace velm::chat
