#pragma once

#include "core/completer.h"
#include "core/providers.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/data/local_sends.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_rodavuz/screens/chat/composer/group_member.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class ChatInput;
class PendingMessages;
class ChatSession;
class MessageInput;
}  // namespace velm::chat

namespace velm::app {

class ChatScreenState;
struct AttachmentActions;
struct ClipboardPicture;
struct GalleryMediaItem;
class MentionTextEditingController;
class ComposerExtras;
class MessageInputViewModel;
class SendQueue;

// Sending from the conversation screen and the composer's actions: texts go out one at a
// time through a serial queue with an optimistic row each, a first text to a contact makes
// the conversation, a failed send gives its text back, and the composer follows the reply
// being written and the group's members.
class ChatScreenSending {
public:
    explicit ChatScreenSending(ChatScreenState& screen);
    ~ChatScreenSending();

    void send(const QString& wireText, bool isAnnouncement);
    // A picked file to this conversation (chat_screen_file_send.cpp).
    void sendFile(const QString& path);
    // A sticker file or a contact card (chat_screen_card_sends.cpp). A first one to a
    // contact makes the conversation; in the notes chat each is a note of this device.
    void sendSticker(const QString& stickerId, const QString& path);
    void sendContact(const QString& name, const QStringList& phones);
    void sendDocument(const QString& path, const QString& fileName, const QString& mimeType,
                      const std::optional<QString>& caption = std::nullopt);
    // A picture or video from a send preview: the caption (with the view-once mark when
    // asked) goes with it; a compressed video draws its thumbnail from the original. A
    // shared picture keeps the name of the file the user shared (`fileName`).
    void sendImage(const QString& path, const std::optional<QString>& caption, bool viewOnce,
                   const std::optional<QString>& fileName = std::nullopt);
    void sendVideo(const QString& path, const std::optional<QString>& caption, bool viewOnce,
                   const std::optional<QString>& thumbnailSourceVideoPath);
    // The attachment menu's picks go to their previews over the conversation
    // (chat_screen_attachment_picks.cpp).
    AttachmentActions attachmentActions();
    // "Add more" asks the gallery's file dialog again unless onAddMore says otherwise.
    void openGalleryPreview(std::vector<GalleryMediaItem> items,
                            std::function<QCoro::Task<std::vector<GalleryMediaItem>>()> onAddMore = {});
    void openImagePreview(const QString& path);
    // Ctrl+V of a picture: staged in the account's temporary folder, then its preview.
    bool pasteImage();
    static QCoro::Task<> stagePastedPicture(QPointer<ChatScreenState> self, ClipboardPicture picture);
    void openCameraCapture();
    // A recorded voice note, its length as "m:ss".
    void sendVoiceNote(const QString& path, const QString& duration, const QList<double>& waveform);
    // A failed text or GIF (messageType "gif") again under its own id.
    void resendFailed(const QString& content, const QString& conversationId, const QString& messageId,
                      const QString& messageType = QStringLiteral("text"));
    // The field holds this wire text, mentions under the members' names.
    void setWireText(const QString& draft);
    void updateComposerContext();
    void updateComposerMembers();
    // RESEND of an own row a recipient could not decrypt; false when it did not go out.
    QCoro::Task<bool> resendUndecryptable(chat::Message message);
    // The peer of a direct chat: the contact the screen was opened with, else the chat
    // row's peer; none in groups and when neither is known.
    std::optional<QString> recipient() const;
    bool isNoteToSelf(const QString& ownId) const;
    // The notes chat's id: the open conversation's, else the one the screen was opened for,
    // else the user's own.
    QString noteToSelfChatId(const QString& ownId) const;
    // The picture of the quote of the reply here: none for a view-once message.
    std::optional<QString> replyMediaPathForThisChat() const;
    // A group whose chat row names the signed-in user among its admins.
    bool isGroupAdmin() const;

    std::shared_ptr<MentionTextEditingController> controller;
    // The field's state around `controller`: the screen clears and sets the text through it.
    std::shared_ptr<chat::ChatInput> input;
    // Recording, hands-free lock and voice draft, read by the text side and the voice side.
    std::unique_ptr<chat::MessageInput> composerState;
    std::unique_ptr<MessageInputViewModel> composer;
    // The panels under the composer's row and its voice side.
    std::unique_ptr<ComposerExtras> extras;
    bool creatingChat = false;
    QString waitingText;

private:
    // Where a send goes: the open conversation, the group's, or one made now with the
    // contact behind the waiting dialog. No id: nothing to send to, or the making failed
    // (`error`); a conversation made after the screen closed is `createdAfterClose`.
    struct ConversationForSend {
        std::optional<QString> id;
        std::optional<QString> error;
        std::optional<QString> createdAfterClose;
    };
    static QCoro::Task<ConversationForSend> conversationForSend(QPointer<ChatScreenState> self);
    // True when the text is queued for the message service.
    static QCoro::Task<std::vector<GalleryMediaItem>> nothingMore();
    static QCoro::Task<bool> sendTextSteps(QPointer<ChatScreenState> self, QString text, bool isAnnouncement);
    static QCoro::Task<> sendAndConfirm(QPointer<ChatScreenState> self, QString text, bool isAnnouncement);
    static QCoro::Task<> stickerSteps(QPointer<ChatScreenState> self, QString stickerId, QString path);
    static QCoro::Task<> contactSteps(QPointer<ChatScreenState> self, QString name, QStringList phones);
    // The note stored, with its own copy of `file` when given; false, with a snack bar and
    // no copy left, when it was not.
    bool storeNote(chat::NoteToSelf note, const std::optional<QString>& file);
    // A note of the user's of this type, with the reply here (then cleared).
    chat::NoteToSelf newNote(const QString& ownId, const QString& type);
    // What a send takes from the reply here: the replied message's id and type, its preview
    // (mentions under names) and the picture of its quote (none for view once).
    struct TakenReply {
        QString id;
        QString type;
        std::optional<QString> preview;
        std::optional<QString> mediaPath;
    };
    // The reply here, cleared once taken.
    std::optional<TakenReply> takeReply();
    // The reply here into a media send's named arguments, cleared once taken.
    template <typename Options>
    void takeReplyInto(Options& options) {
        const std::optional<TakenReply> reply = takeReply();
        if (!reply) return;
        options.replyToMessageId = reply->id;
        options.replyPreviewContent = reply->preview;
        options.replyMediaPath = reply->mediaPath;
        options.replyMessageType = reply->type;
    }
    // The send of one file with the service call's named arguments (recipient and reply).
    using MediaSend =
        std::function<QCoro::Task<bool>(const QString& conversationId, chat::MessageService::MediaMessageOptions options)>;
    // The picked file as the notes chat keeps it: its own copy of the file, under its type.
    struct NoteFile {
        QString path;
        QString type;
        QString mimeType;
        QString fileName;
        std::optional<QString> caption{};
        std::optional<qint64> durationMs{};
        std::optional<QList<double>> waveform{};
        // A video's thumbnail is drawn from this file when it exists (else from the video).
        std::optional<QString> thumbnailSource{};
    };
    void sendMedia(NoteFile file, MediaSend send);
    static QCoro::Task<> sendMediaSteps(QPointer<ChatScreenState> self, NoteFile file, MediaSend send);
    // Where a file's copy shows at once: the open conversation, the group's, or a temporary
    // id while the conversation with the contact is made beside it (started here, once);
    // none without either. waitingOn: the making the temporary id waits for.
    struct FirstConversation;
    std::optional<QString> conversationForMedia(const QString& messageId, const QString& type,
                                                std::shared_ptr<FirstConversation>& waitingOn);
    // Makes the conversation with the contact; the copies waiting for it move to it, or fail
    // with "Chat creation failed: " and the reason.
    static QCoro::Task<> createChatInBackground(QPointer<ChatScreenState> self);
    // The making of the conversation with the contact and the copies shown under a
    // temporary id until it is made; held by each send waiting for it, not by the screen.
    struct FirstConversation {
        QStringList waiting;
        std::shared_ptr<core::Completer<std::optional<QString>>> made =
            std::make_shared<core::Completer<std::optional<QString>>>();
        // Once: the waiting copies move to the conversation made, or fail with the reason.
        void settle(const std::shared_ptr<chat::PendingMessages>& pending, const std::optional<QString>& id,
                    const QString& error);
    };
    // The conversation's id once the making the file waits for has ended; none when it failed.
    static QCoro::Task<std::optional<QString>> madeConversation(std::shared_ptr<FirstConversation> first);
    void restoreUnsent(const QString& wireText, const std::optional<chat::Message>& reply, const QString& error);
    void enqueueSend(QString content, QString messageId, QString conversationId,
                     chat::MessageService::SendOptions options);
    std::optional<chat::Message> replyForThisChat() const;

    ChatScreenState& s_;
    // The account session the screen was built under: queued texts go only through it.
    std::shared_ptr<chat::ChatSession> session_;
    std::shared_ptr<SendQueue> sendQueue_;
    // The making of the conversation under way, with the copies waiting for it.
    std::shared_ptr<FirstConversation> firstConversation_;
    // This device's members of the group, followed while the screen shows it.
    core::Subscription<core::ValueElement<QList<GroupMember>>> localMembers_;
    QString localMembersOf_;
};

}  // namespace velm::app
