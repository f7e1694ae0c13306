/*
 * Declares one owner for the composer's side parts and offers each part twice: as a typed
 * reference for C++ callers and as a QObject property for bindings. The parts are created in the
 * constructor and never replaced, which is why the properties are CONSTANT; changes inside a part
 * have to be announced by that part's own signals.
 */
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velm::chat {
class MessageInput;
class VoiceRecordingService;
}  // namespace velm::chat

namespace velm::app {

// Forward declarations are enough here because the parts are held through unique_ptr and returned
// by reference. Code that calls into a part must include its header.
class AttachmentMenuViewModel;
class ComposerPanels;
class ComposerVoice;
class DialogService;
class EmojiPanelViewModel;
class SnackBarHost;
class StickerPanelViewModel;
// Taken by value in the constructor, which an incomplete type allows in a declaration; a caller
// that constructs ComposerExtras needs the full definition.
struct AttachmentActions;

// What the composer holds beside its text: the panel under its row (emoji, attachment menu,
// stickers) and its voice recording and drafts, whose state is the composer's
// (`composerState`). A tapped sticker goes to sendSticker.
class ComposerExtras final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* panels READ panelsObject CONSTANT)
    Q_PROPERTY(QObject* emoji READ emojiObject CONSTANT)
    Q_PROPERTY(QObject* attachments READ attachmentsObject CONSTANT)
    Q_PROPERTY(QObject* voice READ voiceObject CONSTANT)
    Q_PROPERTY(QObject* stickers READ stickersObject CONSTANT)

public:
    // A null recorder makes ComposerVoice fall back to the shared VoiceRecordingService instance.
    // Since sendSticker comes last, a caller that passes it must also spell out recorder and
    // parent.
    ComposerExtras(chat::MessageInput& composerState, AttachmentActions attachments,
                   std::function<void(const QString&, const QString&, const QList<double>&)> sendVoice,
                   SnackBarHost& snacks, DialogService* dialogs, chat::VoiceRecordingService* recorder = nullptr,
                   QObject* parent = nullptr, std::function<void(const QString& stickerId, const QString& path)> sendSticker = {});
    ~ComposerExtras() override;

    ComposerPanels& panels() { return *panels_; }
    EmojiPanelViewModel& emoji() { return *emoji_; }
    AttachmentMenuViewModel& attachments() { return *attachments_; }
    ComposerVoice& voice() { return *voice_; }
    StickerPanelViewModel& stickers() { return *stickers_; }

private:
    QObject* panelsObject() const;
    QObject* emojiObject() const;
    QObject* attachmentsObject() const;
    QObject* voiceObject() const;
    QObject* stickersObject() const;

    // Members are destroyed in reverse order, so the stickers go first and the panels last.
    std::unique_ptr<ComposerPanels> panels_;
    std::unique_ptr<EmojiPanelViewModel> emoji_;
    std::unique_ptr<AttachmentMenuViewModel> attachments_;
    std::unique_ptr<ComposerVoice> voice_;
    std::unique_ptr<StickerPanelViewModel> stickers_;
};

}  // namespace velm::app
