#include "velm_rodavuz/screens/chat/image_editor_strokes.h"

#include <algorithm>

namespace velm::app {

void StrokeLayerState::dragStart(QPointF at) {
    if (current_) finalizeCurrentStroke();
    strokes_.push_back(Stroke{at});
    current_ = strokes_.size() - 1;
    Q_EMIT strokesChanged();
}

void StrokeLayerState::dragUpdate(QPointF at) {
    if (!current_) return;
    strokes_[*current_].append(at);
    Q_EMIT strokesChanged();
}

void StrokeLayerState::finalizeCurrentStroke() {
    if (current_ && strokes_[*current_].size() < 2 && *current_ + 1 == strokes_.size()) strokes_.pop_back();
    current_.reset();
    Q_EMIT strokesChanged();
    Q_EMIT inkChanged();
}

bool StrokeLayerState::hasUncommittedInk() const {
    return std::any_of(strokes_.begin(), strokes_.end(), [](const Stroke& s) { return s.size() > 1; });
}

std::vector<StrokeLayerState::Stroke> StrokeLayerState::copyStrokesForBake() const {
    std::vector<Stroke> copy;
    std::copy_if(strokes_.begin(), strokes_.end(), std::back_inserter(copy), [](const Stroke& s) { return s.size() > 1; });
    return copy;
}

void StrokeLayerState::clearAllStrokes() {
    if (strokes_.empty() && !current_) return;
    strokes_.clear();
    current_.reset();
    Q_EMIT strokesChanged();
    Q_EMIT inkChanged();
}

}  // namespace velm::app
