#pragma once

#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/users_table.h"
#include "velm_chat/services/data/local_sends.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_rodavuz/screens/chat/chat_safety_services.h"
#include "velm_rodavuz/screens/chat/forwarding_services.h"
#include "velm_rodavuz/screens/chat/in_chat_search.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/chat/message_action_services.h"
#include "velm_rodavuz/screens/chat/message_info_screen.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}
namespace velm::platform {
class Accelerometer;
class SystemImagePicker;
class VideoTranscoder;
}  // namespace velm::platform

namespace velm::app {

// What the conversation screen asks of the services around it. Each has a default that
// reaches the real thing; tests replace what they need.
struct ChatScreenServices {
    std::function<std::optional<QString>()> currentUserId;
    // The message service's text send (it stores the row first); true when on the server.
    std::function<QCoro::Task<bool>(QString content, QString conversationId, chat::MessageService::SendOptions options)>
        sendText;
    // A picked file sent as the media kind of its type; true when its upload is enqueued.
    // Each media send takes the named arguments of its service call: the recipient and the
    // reply it answers.
    std::function<QCoro::Task<bool>(QString conversationId, QString path, chat::MessageService::MediaMessageOptions options)>
        sendFile;
    // A sticker file sent to the conversation (with the reply it answers); true when its
    // upload is enqueued.
    std::function<QCoro::Task<bool>(QString conversationId, QString stickerPath, chat::MessageService::MediaSendOptions options)>
        sendSticker;
    // An own message a recipient could not decrypt, encrypted again in place under its id
    // (a text, GIF or contact card, or a media message, by its type); true when repaired.
    std::function<QCoro::Task<bool>(QString messageId, QString type)> reencryptInPlace;
    // A note of the notes chat, stored on this device only; throws when it is not stored.
    std::function<chat::Message(const QString& chatId, const chat::NoteToSelf& note)> storeNote;
    // The application-support folder, where the notes chat keeps its copies of media.
    std::function<QString()> supportFolder;
    // A picture or video from a send preview, with its caption (none when empty) and, for a
    // compressed video, the original to draw the thumbnail from.
    std::function<QCoro::Task<bool>(QString conversationId, QString path, std::optional<QString> caption,
                                    chat::MessageService::MediaMessageOptions options)>
        sendImage;
    std::function<QCoro::Task<bool>(QString conversationId, QString path, std::optional<QString> caption,
                                    std::optional<QString> thumbnailSourceVideoPath,
                                    chat::MessageService::MediaMessageOptions options)>
        sendVideo;
    // The attachment menu's or a preview's document under its type, and a recorded voice note.
    std::function<QCoro::Task<bool>(QString conversationId, QString path, QString fileName, QString mimeType,
                                    std::optional<QString> caption, chat::MessageService::MediaMessageOptions options)>
        sendDocument;
    std::function<QCoro::Task<bool>(QString conversationId, QString path, std::chrono::milliseconds duration,
                                    QList<double> waveform, chat::MessageService::MediaMessageOptions options)>
        sendVoice;
    // The thumbnail file of a video, drawn from source when that file exists (else from the
    // video); none when it could not be made.
    std::function<QCoro::Task<std::optional<QString>>(QString id, std::optional<QString> source, QString videoPath)>
        videoThumbnail;
    std::function<QCoro::Task<bool>(QString conversationId)> markConversationAsRead;
    // The local unread count to 0 and the last-opened time to now.
    std::function<void(const QString& chatId)> markChatReadLocally;
    // The conversation with the peer, made on the server when missing; throws on failure.
    std::function<QCoro::Task<QString>(QString peerId)> createDirectChat;
    std::function<std::optional<chat::Chat>(const QString& chatId)> chatRow;
    std::function<std::optional<chat::Chat>(const QString& peerId)> directChatWith;
    std::function<std::vector<chat::User>(const QStringList& ids)> usersByIds;
    // Labels of users from the server's profiles; throws on failure.
    std::function<QCoro::Task<QHash<QString, QString>>(QStringList ids)> profileLabels;
    // Follows the rows of a backend table whose column equals a value (the whole list at
    // once and after every change); dropping the handle stops it.
    std::function<std::shared_ptr<void>(const QString& channel, const QString& table, const QString& column,
                                        const QString& value, std::function<void(const QJsonArray&)> deliver)>
        watchRows;
    // The local chat row's name (and avatar, when given) as the server now has them.
    std::function<void(const QString& chatId, const QString& name, const std::optional<QString>& avatarUrl)>
        renameLocalChat;
    // Whether this device holds the user's identity key.
    std::function<QCoro::Task<bool>(QString userId)> hasOwnKeys;
    // The name this device knows a username by: the user's nickname, else its display name.
    std::function<std::optional<QString>(const QString& username)> userShareLabel;
    // Rewrites the local participant and admin lists of a group from the server's active
    // members and admins; throws on failure.
    std::function<QCoro::Task<>(QString conversationId)> syncParticipantIds;
    // The user ids of every participant row of a conversation on the server; throws on failure.
    std::function<QCoro::Task<QStringList>(QString conversationId)> serverParticipantIds;
    // Refreshes the public keys that changed; user id to "refreshed".
    std::function<QCoro::Task<QMap<QString, bool>>(QStringList userIds)> refreshPublicKeys;
    // The messaging service's reconciliation of the own rows' marks with the server's.
    std::function<QCoro::Task<>()> reconcileStatuses;
    // Joins the messages channel again and reconciles the marks.
    std::function<QCoro::Task<>()> quickRefreshSubscription;
    // Pulls the server's marks of the user's own recent rows; answers how many moved.
    std::function<QCoro::Task<int>(QString chatId, QString ownId)> syncRecentStatuses;
    // Ends the user's block of the peer on the server; false when it did not.
    std::function<QCoro::Task<bool>(QString userId)> unblockUser;
    // What the message menu, reactions and shared users need.
    MessageActionServices messageActions;
    // What selecting and forwarding need.
    ForwardingServices forwarding;
    // The search mode's rows and senders, and the gallery's media pages.
    InChatSearchServices search;
    MediaGalleryServices gallery;
    // The message info page's row and delivery answer.
    MessageInfoServices messageInfo;
    // Blocking, reporting and the friendship and re-invite banners.
    ChatSafetyServices safety;
    // Shrinks a shared video before its preview; this machine's answers nothing.
    std::shared_ptr<platform::VideoTranscoder> videoTranscoder;
    // What the camera page meets: the cameras listed, the system picker's camera and the
    // accelerometer (this desktop has none of the three), and the photo library whose
    // newest picture its gallery button shows.
    std::function<QStringList()> listCameras;
    std::shared_ptr<platform::SystemImagePicker> systemImagePicker;
    std::shared_ptr<platform::Accelerometer> accelerometer;
    std::function<QStringList()> libraryPhotos;
    std::function<QByteArray(QString path)> libraryThumbnail;
};

// The services given, each one missing filled with the one that reaches the real thing.
ChatScreenServices withDefaultServices(ChatScreenServices services, core::ProviderScope* scope);

}  // namespace velm::app
