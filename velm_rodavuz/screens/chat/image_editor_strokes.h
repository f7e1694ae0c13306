#pragma once

#include "velm_rodavuz/screens/chat/image_editor_screen_io.h"

#include <QObject>
#include <QPointF>

#include <optional>
#include <vector>

namespace velm::app {

// The image editor's drawing layer: freehand strokes in the display box's coordinates,
// oldest first. The stroke being drawn is the last of them while the pointer is down; a
// stroke of a single point (a click) is dropped when the pointer lets go. One paint, no
// eraser, no undo of single strokes: baking or closing the editor ends them all.
class StrokeLayerState : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    using Stroke = image_editor_screen_io::EditorStroke;

    // Pointer input, in the display box's logical pixels. The first point is where the
    // pointer went down.
    void dragStart(QPointF at);
    void dragUpdate(QPointF at);
    // The pointer let go, or the drag was cancelled.
    void dragEnd() { finalizeCurrentStroke(); }

    // A stroke of two points or more, finished or not.
    bool hasUncommittedInk() const;
    // The strokes of two points or more, copied: later drawing does not touch the copy.
    std::vector<Stroke> copyStrokesForBake() const;
    // Drops every stroke; tells nothing when there was none.
    void clearAllStrokes();

    const std::vector<Stroke>& strokes() const { return strokes_; }
    bool drawing() const { return current_.has_value(); }

Q_SIGNALS:
    // A point, a stroke or a clearing: the layer repaints.
    void strokesChanged();
    // A stroke ended or the strokes were cleared: the editor's action follows the ink.
    void inkChanged();

private:
    void finalizeCurrentStroke();

    std::vector<Stroke> strokes_;
    // The index of the stroke being drawn in strokes_.
    std::optional<size_t> current_;
};

}  // namespace velm::app
