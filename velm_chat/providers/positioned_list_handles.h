#pragma once

#include <QObject>

#include <vector>

namespace velm::chat {

// How an animated scroll eases.
enum class ScrollCurve { linear, easeOut };

// One visible item of a positioned list: its index and its edges as fractions of the
// viewport (0 is the leading edge).
struct ItemPosition {
    int index = 0;
    double itemLeadingEdge = 0;
    double itemTrailingEdge = 0;
    bool operator==(const ItemPosition&) const = default;
};

// What a positioned list offers its controllers; the screen's list adapter implements it.
class PositionedListView {
public:
    virtual ~PositionedListView() = default;
    virtual void jumpTo(int index, double alignment) = 0;
    virtual void scrollTo(int index, int durationMs, ScrollCurve curve, double alignment) = 0;
    virtual void scrollBy(double offset, int durationMs) = 0;
};

// Moves the attached list to an item index; does nothing while no list is attached.
class ItemScrollController : public QObject {
    Q_OBJECT
public:
    bool isAttached() const { return view_ != nullptr; }
    void attach(PositionedListView* view) { view_ = view; }
    void detach() { view_ = nullptr; }
    void jumpTo(int index, double alignment = 0);
    void scrollTo(int index, int durationMs, ScrollCurve curve = ScrollCurve::linear, double alignment = 0);

private:
    PositionedListView* view_ = nullptr;
};

// Publishes the positions of the visible items; the list adapter sets them.
class ItemPositionsListener : public QObject {
    Q_OBJECT
public:
    const std::vector<ItemPosition>& positions() const { return positions_; }
    void setPositions(std::vector<ItemPosition> positions);

Q_SIGNALS:
    void positionsChanged();

private:
    std::vector<ItemPosition> positions_;
};

// Scrolls the attached list by a pixel offset.
class ScrollOffsetController : public QObject {
    Q_OBJECT
public:
    void attach(PositionedListView* view) { view_ = view; }
    void detach() { view_ = nullptr; }
    void animateScroll(double offset, int durationMs);

private:
    PositionedListView* view_ = nullptr;
};

// Reports every change of the scroll offset; any number of receivers may connect.
class ScrollOffsetListener : public QObject {
    Q_OBJECT
public:
    void report(double delta) { Q_EMIT offsetChanged(delta); }

Q_SIGNALS:
    void offsetChanged(double delta);
};

}  // namespace velm::chat
