#include "velm_rodavuz/screens/chat/reaction_emoji_sheet.h"

#include "velm_rodavuz/screens/chat/composer/emoji_panel_view_model.h"

namespace velm::app {

ReactionEmojiSheet::ReactionEmojiSheet(React react, QObject* parent)
    : QObject(parent), react_(std::move(react)), emoji_(new EmojiPanelViewModel(nullptr, this)) {
    connect(emoji_, &EmojiPanelViewModel::picked, this, &ReactionEmojiSheet::picked);
}

ReactionEmojiSheet::~ReactionEmojiSheet() = default;

QObject* ReactionEmojiSheet::emojiObject() { return emoji_; }

void ReactionEmojiSheet::openFor(const QString& messageId) {
    emoji_->setSearching(false);
    messageId_ = messageId;
    Q_EMIT changed();
}

void ReactionEmojiSheet::dismiss() {
    if (!messageId_) return;
    messageId_.reset();
    Q_EMIT changed();
}

void ReactionEmojiSheet::picked(const QString& emoji) {
    if (!messageId_) return;
    const QString messageId = *messageId_;
    dismiss();
    if (react_) react_(messageId, emoji);
}

}  // namespace velm::app
