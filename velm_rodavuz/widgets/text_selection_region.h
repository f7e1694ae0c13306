#pragma once

#include <QList>
#include <QPointer>
#include <QQuickItem>

namespace velm::app {

// Text selected with the mouse across the texts under this item, the bubbles of a list: a
// drag that starts in one selectable text and leaves it selects the rest of that text, the
// whole of each text it passes and the start of the one it ends in; the copy shortcut then
// puts them on the clipboard in reading order, a line each. A drag within one text is that
// text's own; a new press clears what was selected across texts.
class TextSelectionRegion : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(bool spansTexts READ spansTexts NOTIFY selectionChanged)

public:
    explicit TextSelectionRegion(QQuickItem* parent = nullptr);

    // Whether the selection covers more than one text.
    bool spansTexts() const { return selected_.size() > 1; }
    // The selected parts, top to bottom, a line each.
    Q_INVOKABLE QString selectedText() const;
    Q_INVOKABLE void copy() const;
    Q_INVOKABLE void clear();

Q_SIGNALS:
    void selectionChanged();

protected:
    bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The visible selectable texts under this item, top to bottom.
    QList<QQuickItem*> texts() const;
    void extendTo(const QPointF& scenePos);

    QPointer<QQuickItem> anchor_;
    int anchorPosition_ = -1;
    bool spanning_ = false;
    QList<QPointer<QQuickItem>> selected_;
};

}  // namespace velm::app
