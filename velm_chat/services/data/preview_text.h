#pragma once

#include <QString>

#include <optional>

namespace velm::chat {

struct ChatMessage;
struct Message;
struct User;

// The texts the chat list shows for a message. Lengths count UTF-16 code units.
namespace preview_text {

// The label of a media type name: "📷 Image", "🎤 Voice message", …; "Attachment" otherwise.
QString mediaTypeDisplayText(const QString& typeName);
// The trimmed "name" of a contact card, cut to 60 units with "..."; "Contact" without one.
QString contactPreviewName(const QString& content);
// The name shown for a user: nickname, else display name (both trimmed), else username.
QString localLabelFor(const User& user);
// The first 100 units followed by "..." when the text is longer than that.
QString cutPreview(const QString& text);
// The text as the chat row can hold it: whole up to 200 units, else its first 197 and "...".
// Notices naming many members and long notes to self would otherwise fail the write.
QString fitPreviewColumn(const QString& text);
// A quoted reply as the message row can hold it: whole up to 100 units, else 97 and "...".
// The sender chooses it, so a longer one must not cost the recipient the message.
QString fitReplyPreviewColumn(const QString& text);
// The preview of a stored row when it becomes the chat's last message again: a text's
// content cut to 100 units, any other type's label; then the announcement prefix.
QString storedMessagePreview(const Message& message);
// What a text that arrived encrypted and was stored without readable words shows in its
// bubble, its chat's preview and the announcement pager, until a later key reads it.
inline constexpr char16_t kUndecryptablePlaceholder[] = u"\U0001F510 Message encrypted - refresh keys needed";
bool isUnreadableText(const Message& message);
bool isUnreadableText(const ChatMessage& message);
// Whether this device holds no plaintext of the stored row: an unreadable text, or content
// that begins with the lock marker (the placeholder among them). Such a row is never read.
bool isUndecrypted(const Message& message);
// The row's content as the views draw it: the placeholder for an unreadable text.
QString shownContent(const Message& message);
// The distinct mentioned user ids as a compact JSON array; "[]" when none.
QString mentionsJsonFromContent(const QString& content);

// The iv and auth-tag columns of a received message: none leaves the column unset.
std::optional<QString> encryptionIv(const ChatMessage& message);
std::optional<QString> encryptionAuthTag(const ChatMessage& message);

}  // namespace preview_text
}  // namespace velm::chat
