/*
 * Passes scroll commands to the attached list view, dropping them while there is none, and
 * publishes the visible items' positions.
 */
#include "velm_chat/providers/positioned_list_handles.h"

namespace velm::chat {

void ItemScrollController::jumpTo(int index, double alignment) {
    if (view_) view_->jumpTo(index, alignment);
}

void ItemScrollController::scrollTo(int index, int durationMs, ScrollCurve curve, double alignment) {
    if (view_) view_->scrollTo(index, durationMs, curve, alignment);
}

// Stored before the signal, so a receiver calling positions() reads the new ones.
void ItemPositionsListener::setPositions(std::vector<ItemPosition> positions) {
    positions_ = std::move(positions);
    Q_EMIT positionsChanged();
}

void ScrollOffsetController::animateScroll(double offset, int durationMs) {
    if (view_) view_->scrollBy(offset, durationMs);
}

}  // namespace velm::chat
