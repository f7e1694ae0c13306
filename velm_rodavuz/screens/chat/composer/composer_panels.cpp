/*
 * Keeps three open flags, an expanded flag and a drag offset, and derives the visible panel and
 * its height from them on demand. Several flags can be set at once: opening the stickers over the
 * emoji panel leaves emoji_ set, so the emoji panel shows again once the text field takes the
 * focus. A drag runs through dragStart, dragUpdate and then dragEnd or dragCancel, which clear the
 * offset.
 */
#include "velm_rodavuz/screens/chat/composer/composer_panels.h"

#include <algorithm>
#include <cmath>

namespace velm::app {

ComposerPanels::ComposerPanels(QObject* parent) : QObject(parent) {}

QString ComposerPanels::shownPanel() const {
    if (attachment_) return QStringLiteral("attachment");
    if (sticker_) return QStringLiteral("sticker");
    if (emoji_) return QStringLiteral("emoji");
    return QString();
}

void ComposerPanels::setScreenHeight(double height) {
    if (height == screenHeight_) return;
    screenHeight_ = height;
    Q_EMIT changed();
}

// With the initial values this is max(320, 560) = 560. The max also keeps the upper bound from
// falling below the lower one on a low screen, which std::clamp requires.
double ComposerPanels::maxExpandedHeight() const { return std::max(panelHeight_, 0.7 * screenHeight_); }

double ComposerPanels::resolvedPanelHeight() const {
    const double base = expanded_ ? maxExpandedHeight() : panelHeight_;
    if (dragOffset_ != 0.0) return std::clamp(base + dragOffset_, panelHeight_, maxExpandedHeight());
    return std::max(base, panelHeight_);
}

void ComposerPanels::toggleEmojiPanel() {
    emoji_ = !emoji_;
    if (emoji_) attachment_ = sticker_ = false;
    Q_EMIT changed();
}

void ComposerPanels::openStickerPanel() {
    Q_EMIT unfocusText();
    attachment_ = false;
    sticker_ = true;
    Q_EMIT changed();
}

void ComposerPanels::showAttachmentOptions() {
    Q_EMIT unfocusText();
    attachment_ = true;
    sticker_ = false;
    Q_EMIT changed();
}

void ComposerPanels::hideAttachmentMenu() {
    attachment_ = sticker_ = emoji_ = expanded_ = false;
    Q_EMIT changed();
}

void ComposerPanels::plusPressed() {
    if (plusIsClose()) hideAttachmentMenu();
    else showAttachmentOptions();
}

void ComposerPanels::textFocusGained() {
    if (!attachment_ && !sticker_) return;
    attachment_ = sticker_ = expanded_ = false;
    Q_EMIT changed();
}

void ComposerPanels::dragStart() {
    dragging_ = true;
    dragOffset_ = 0.0;
    Q_EMIT changed();
}

void ComposerPanels::dragUpdate(double dy) {
    // The offset grows upwards while dy grows downwards, hence the subtraction: a move of -30
    // makes the panel 30 taller, within the clamp.
    dragOffset_ -= dy;
    Q_EMIT changed();
}

void ComposerPanels::resetDrag() {
    dragOffset_ = 0.0;
    dragging_ = false;
}

void ComposerPanels::dragCancel() {
    resetDrag();
    Q_EMIT changed();
}

void ComposerPanels::dragEnd(double velocity) {
    if (std::abs(velocity) >= kFlingVelocity && velocity < 0) {
        expanded_ = true;
    } else if (std::abs(velocity) >= kFlingVelocity) {
        if (!expanded_) {
            // resetDrag emits nothing itself; hideAttachmentMenu sends the one changed signal for
            // both steps.
            resetDrag();
            hideAttachmentMenu();
            return;
        }
        expanded_ = false;
    } else {
        // Must run before resetDrag, since the resolved height still includes the drag. Between
        // 320 and 560 the middle is 440: a normal panel pulled up by 150 stands at 470 and
        // expands, one pulled up by 100 stands at 420 and drops back.
        expanded_ = resolvedPanelHeight() >= (panelHeight_ + maxExpandedHeight()) / 2;
    }
    resetDrag();
    Q_EMIT changed();
}

}  // namespace velm::app
