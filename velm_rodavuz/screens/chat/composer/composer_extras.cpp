/*
 * Builds the five side parts of the composer and hands them out as plain QObject pointers. It adds
 * no logic of its own: the constructor passes each callback and service on to the part that uses
 * it, and the parts are not connected to each other here.
 */
#include "velm_rodavuz/screens/chat/composer/composer_extras.h"

#include "velm_rodavuz/screens/chat/composer/attachment_menu_view_model.h"
#include "velm_rodavuz/screens/chat/composer/composer_panels.h"
#include "velm_rodavuz/screens/chat/composer/composer_voice.h"
#include "velm_rodavuz/screens/chat/composer/emoji_panel_view_model.h"
#include "velm_rodavuz/screens/chat/composer/sticker_panel_view_model.h"

namespace velm::app {

// ComposerVoice keeps a reference to composerState and the address of snacks, so both must outlive
// this object.
ComposerExtras::ComposerExtras(chat::MessageInput& composerState, AttachmentActions attachments,
                               std::function<void(const QString&, const QString&, const QList<double>&)> sendVoice,
                               SnackBarHost& snacks, DialogService* dialogs, chat::VoiceRecordingService* recorder,
                               QObject* parent, std::function<void(const QString&, const QString&)> sendSticker)
    : QObject(parent),
      panels_(std::make_unique<ComposerPanels>()),
      emoji_(std::make_unique<EmojiPanelViewModel>()),
      attachments_(std::make_unique<AttachmentMenuViewModel>(std::move(attachments), snacks, dialogs)),
      voice_(std::make_unique<ComposerVoice>(composerState, std::move(sendVoice), &snacks, recorder)),
      stickers_(std::make_unique<StickerPanelViewModel>(std::move(sendSticker), snacks, dialogs)) {}

// Defined here because unique_ptr needs the complete type to delete its object, and the header
// only forward-declares the five parts.
ComposerExtras::~ComposerExtras() = default;

// The conversion to QObject* also needs the complete types, so these getters cannot be inline in
// the header. Ownership stays with the unique_ptrs.
QObject* ComposerExtras::panelsObject() const { return panels_.get(); }
QObject* ComposerExtras::emojiObject() const { return emoji_.get(); }
QObject* ComposerExtras::attachmentsObject() const { return attachments_.get(); }
QObject* ComposerExtras::voiceObject() const { return voice_.get(); }
QObject* ComposerExtras::stickersObject() const { return stickers_.get(); }

}  // namespace velm::app
