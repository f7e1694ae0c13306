#pragma once

#include "velm_chat/utils/bidi_text_handler.h"
#include "velm_rodavuz/screens/chat/composer/group_member.h"
#include "velm_rodavuz/screens/chat/composer/mention_text_editing_controller.h"

#include <QList>
#include <QObject>
#include <QUrl>
#include <QString>
#include <QVariantList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace velm::chat {
class MessageInput;
class TextEditingController;
}  // namespace velm::chat

namespace velm::app {

// Where the composer hands its results; the chat screen fills it and does the sending. A
// wire text handed over is never longer than what sending keeps (8192 UTF-16 units) and is
// never blank.
struct ComposerActions {
    // A send, or while editing the save of the edited text.
    std::function<void(const QString& wireText)> sendText;
    std::function<void(const QString& wireText)> sendAsAnnouncement;
    std::function<void()> cancelReply;
    std::function<void()> cancelEdit;
    // A file the user picked to send (a local path); none where the screen sends no files.
    std::function<void(const QString& path)> sendFile;
    // A sticker of the user's packs (its id and file) and a phone-book card.
    std::function<void(const QString& stickerId, const QString& path)> sendSticker;
    std::function<void(const QString& name, const QStringList& phones)> sendContact;
    // Ctrl+V: a picture on the clipboard goes to the send preview; false when it holds none,
    // so the field pastes text.
    std::function<bool()> pasteImage;
};

// What the chat screen tells the composer on each build.
struct ComposerContext {
    std::optional<QString> conversationId;
    bool isGroupChat = false;
    bool isGroupAdmin = false;
    bool isReplying = false;
    std::optional<QString> replyPreviewText;
    std::optional<QString> replySenderName;
    // The picture of the quoted message and its type (the banner draws the one by the other).
    std::optional<QString> replyMediaPath;
    std::optional<QString> replyMessageType;
    bool isEditing = false;
};

// The input bar under a conversation: the text with its mentions, the mention picker, the
// length counter, the writing direction, Enter handling and the banners. It sends nothing
// itself: see ComposerActions.
class UserAvatarState;

class MessageInputViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    Q_PROPERTY(int cursorPosition READ cursorPosition NOTIFY textChanged)
    Q_PROPERTY(bool hasText READ hasText NOTIFY textChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY textChanged)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY textChanged)
    Q_PROPERTY(bool counterVisible READ counterVisible NOTIFY textChanged)
    Q_PROPERTY(QString counterText READ counterText NOTIFY textChanged)
    Q_PROPERTY(int counterLevel READ counterLevel NOTIFY textChanged)
    // The field's mentions, drawn in the theme's primary colour: [start, end) pairs of its text.
    Q_PROPERTY(QVariantList mentionRanges READ mentionRanges NOTIFY textChanged)
    Q_PROPERTY(bool mentionPickerVisible READ mentionPickerVisible NOTIFY mentionPickerChanged)
    Q_PROPERTY(QVariantList mentionCandidates READ mentionCandidates NOTIFY mentionPickerChanged)
    Q_PROPERTY(bool everyoneOffered READ everyoneOffered NOTIFY mentionPickerChanged)
    Q_PROPERTY(bool isEditing READ isEditing NOTIFY contextChanged)
    Q_PROPERTY(bool replyBannerVisible READ replyBannerVisible NOTIFY contextChanged)
    Q_PROPERTY(QString replySenderName READ replySenderName NOTIFY contextChanged)
    Q_PROPERTY(QString replyPreviewText READ replyPreviewText NOTIFY contextChanged)
    Q_PROPERTY(QString replyThumbnail READ replyThumbnail NOTIFY contextChanged)
    Q_PROPERTY(QString replyMessageType READ replyMessageType NOTIFY contextChanged)
    // The quoted preview reads right to left: the banner aligns it to the right.
    Q_PROPERTY(bool replyRightToLeft READ replyRightToLeft NOTIFY contextChanged)
    Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY compactChanged)
    Q_PROPERTY(QString hintText READ hintText NOTIFY compactChanged)
    Q_PROPERTY(bool canAttach READ canAttach NOTIFY contextChanged)

public:
    // The counter shows from kCounterFrom units, warns from kCounterWarnFrom.
    static constexpr int kCounterFrom = 6144;
    static constexpr int kCounterWarnFrom = 7373;
    enum CounterLevel { CounterHidden = 0, CounterNormal = 1, CounterWarning = 2, CounterLimit = 3 };
    Q_ENUM(CounterLevel)

    // The controller belongs to the chat input; mention features need the mention-aware one.
    // `composerState` (the recording and has-text state) may be null.
    MessageInputViewModel(std::shared_ptr<chat::TextEditingController> controller, ComposerActions actions,
                          chat::MessageInput* composerState = nullptr, QObject* parent = nullptr);
    ~MessageInputViewModel() override;

    void setContext(ComposerContext context);
    // The group's members, sorted by label, and the signed-in user (never listed).
    void setGroupMembers(QList<GroupMember> members, QString currentUserId);

    QString text() const;
    int cursorPosition() const;
    bool hasText() const;
    QString wireText() const;
    bool canSend() const;
    bool rightToLeft() const { return direction_ == chat::TextDirection::rtl; }
    // The counter counts the wire text: the limit of what sending keeps.
    bool counterVisible() const { return counterLevel() != CounterHidden; }
    QString counterText() const;
    int counterLevel() const;
    QVariantList mentionRanges() const;
    bool mentionPickerVisible() const;
    QVariantList mentionCandidates() const;
    bool everyoneOffered() const;
    const std::optional<MentionQuery>& mentionQuery() const { return mentionQuery_; }
    bool isEditing() const { return context_.isEditing; }
    bool replyBannerVisible() const { return context_.isReplying && !context_.isEditing; }
    // Without a known writer "Unknown"; without a preview "Message" (an empty one stays empty).
    QString replySenderName() const { return context_.replySenderName.value_or(QStringLiteral("Unknown")); }
    QString replyPreviewText() const { return context_.replyPreviewText.value_or(QStringLiteral("Message")); }
    QString replyThumbnail() const;
    QString replyMessageType() const { return context_.replyMessageType.value_or(QString()); }
    bool replyRightToLeft() const {
        return chat::BidiTextHandler::getTextDirection(replyPreviewText()) == chat::TextDirection::rtl;
    }
    bool compact() const { return compact_; }
    void setCompact(bool compact);
    QString hintText() const;
    bool canAttach() const { return bool(actions_.sendFile) && !context_.isEditing; }

    // The field's text changed to `proposed` with the caret at `caret`: the answer is the
    // text the field must show (cut to the limits when the edit went past them).
    Q_INVOKABLE QString fieldEdited(const QString& proposed, int caret);
    Q_INVOKABLE void caretMoved(int selectionStart, int selectionEnd);
    // Enter: with Shift a line break in place of the selection; else a send when there is
    // something to send. Answers whether the key was used.
    Q_INVOKABLE bool enterPressed(bool shift, int selectionStart, int selectionEnd);
    Q_INVOKABLE bool submit();
    // A long press on send: an announcement, for a group admin with text.
    Q_INVOKABLE bool sendAsAnnouncement();
    Q_INVOKABLE void selectMention(int index);
    Q_INVOKABLE void selectEveryone();
    Q_INVOKABLE void dismissMentionPicker();
    Q_INVOKABLE void focusLost();
    Q_INVOKABLE void cancelReply();
    Q_INVOKABLE void cancelEdit();
    // An emoji picked in the panel, in place of the selection; refused whole when the wire
    // text would pass the limit. Answers whether it went in.
    Q_INVOKABLE bool insertEmoji(const QString& emoji);
    // The file dialog's pick: a local file goes to sendFile; answers whether it went.
    Q_INVOKABLE bool attachFile(const QUrl& file);
    // A contact card: the name and its phone numbers, one or more separated by commas or
    // line breaks; answers whether it went (a card needs a phone number).
    Q_INVOKABLE bool sendContactCard(const QString& name, const QString& phones);
    Q_INVOKABLE bool sendSticker(const QString& stickerId, const QString& path);
    // Whether the paste was taken as a picture.
    Q_INVOKABLE bool pasteImage();

Q_SIGNALS:
    void textChanged();
    void mentionPickerChanged();
    void contextChanged();
    void compactChanged();
    // The field takes the keyboard focus after the frame, when still editing.
    void focusRequested();

private:
    MentionTextEditingController* mentionController() const;
    QList<GroupMember> filteredMembers() const;
    void onControllerChanged();
    void updateMentionQuery();
    void pickMention(const QString& label, const QString& userId);

    std::shared_ptr<chat::TextEditingController> controller_;
    ComposerActions actions_;
    chat::MessageInput* composerState_;
    ComposerContext context_;
    QList<GroupMember> members_;
    // The picker's discs, one per member shown, kept while the composer lives.
    mutable std::map<QString, std::unique_ptr<UserAvatarState>> avatars_;
    QString currentUserId_;
    std::optional<MentionQuery> mentionQuery_;
    std::optional<int> dismissedMentionStart_;
    std::optional<chat::TextDirection> direction_;
    int caret_ = 0;
    bool compact_ = false;
    bool applyingEdit_ = false;  // text and caret change in two steps: react once
    QMetaObject::Connection changed_;
};

}  // namespace velm::app
