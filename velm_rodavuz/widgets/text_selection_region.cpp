#include "velm_rodavuz/widgets/text_selection_region.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QtQml/qqml.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace velm::app {

namespace {

void registerTextSelectionRegion() { qmlRegisterType<TextSelectionRegion>("velm.widgets", 1, 0, "TextSelectionRegion"); }

// Qt Quick's text editor is known by its class name (its header is not public); a view's
// own text type derives from it.
bool isSelectableText(const QQuickItem* item) {
    return item->inherits("QQuickTextEdit") && item->property("selectByMouse").toBool();
}

bool shown(const QQuickItem* item) {
    for (const QQuickItem* at = item; at; at = at->parentItem()) {
        if (!at->isVisible() || at->opacity() <= 0) return false;
    }
    return true;
}

QRectF sceneBox(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

int positionAt(QQuickItem* text, const QPointF& scenePos) {
    const QPointF local = text->mapFromScene(scenePos);
    int position = 0;
    QMetaObject::invokeMethod(text, "positionAt", Q_RETURN_ARG(int, position), Q_ARG(qreal, local.x()),
                              Q_ARG(qreal, local.y()));
    return position;
}

int lengthOf(const QQuickItem* text) { return text->property("length").toInt(); }

void select(QQuickItem* text, int from, int to) {
    // Kept while the region, not the text, holds the keyboard for the copy.
    text->setProperty("persistentSelection", true);
    QMetaObject::invokeMethod(text, "select", Q_ARG(int, from), Q_ARG(int, to));
}

void deselect(QQuickItem* text) {
    QMetaObject::invokeMethod(text, "deselect");
    text->setProperty("persistentSelection", false);
}

}  // namespace
Q_COREAPP_STARTUP_FUNCTION(registerTextSelectionRegion)

TextSelectionRegion::TextSelectionRegion(QQuickItem* parent) : QQuickItem(parent) {
    setFiltersChildMouseEvents(true);
    setFlag(ItemIsFocusScope, false);
    setActiveFocusOnTab(false);
}

QList<QQuickItem*> TextSelectionRegion::texts() const {
    QList<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        for (QQuickItem* child : item->childItems()) {
            if (isSelectableText(child)) {
                if (shown(child)) out << child;
            } else {
                walk(child);
            }
        }
    };
    walk(const_cast<TextSelectionRegion*>(this));
    std::stable_sort(out.begin(), out.end(), [](QQuickItem* a, QQuickItem* b) {
        const QRectF ra = sceneBox(a), rb = sceneBox(b);
        return ra.top() != rb.top() ? ra.top() < rb.top() : ra.left() < rb.left();
    });
    return out;
}

bool TextSelectionRegion::childMouseEventFilter(QQuickItem*, QEvent* event) {
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QPointF at = mouse->scenePosition();
    if (type == QEvent::MouseButtonPress) {
        if (mouse->button() != Qt::LeftButton) return false;
        clear();
        anchor_ = nullptr;
        for (QQuickItem* text : texts()) {
            if (sceneBox(text).contains(at)) {
                anchor_ = text;
                anchorPosition_ = positionAt(text, at);
                break;
            }
        }
        return false;
    }
    if (type == QEvent::MouseMove && anchor_ && (mouse->buttons() & Qt::LeftButton)) {
        // Within its own text the drag stays that text's selection.
        if (!spanning_ && sceneBox(anchor_).contains(at)) return false;
        spanning_ = true;
        extendTo(at);
        return false;
    }
    if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
        const bool spanned = spanning_ && spansTexts();
        anchor_ = nullptr;
        spanning_ = false;
        // The copy shortcut reaches the region, not the one text the drag began in.
        if (spanned) forceActiveFocus(Qt::MouseFocusReason);
    }
    return false;
}

void TextSelectionRegion::extendTo(const QPointF& scenePos) {
    const QList<QQuickItem*> all = texts();
    const qsizetype from = all.indexOf(anchor_.data());
    if (from < 0) return;
    // The text under the pointer, or the nearest one above or below it.
    qsizetype to = -1;
    qreal nearest = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QRectF box = sceneBox(all[i]);
        const qreal distance = scenePos.y() < box.top() ? box.top() - scenePos.y()
                               : scenePos.y() > box.bottom() ? scenePos.y() - box.bottom()
                                                             : 0;
        if (to < 0 || distance < nearest) {
            to = i;
            nearest = distance;
        }
    }
    if (to < 0) return;
    const qsizetype first = std::min(from, to), last = std::max(from, to);
    QList<QPointer<QQuickItem>> now;
    for (qsizetype i = first; i <= last; ++i) {
        QQuickItem* text = all[i];
        int start = 0, end = lengthOf(text);
        if (i == from && from < to) start = anchorPosition_;
        if (i == from && from > to) end = anchorPosition_;
        if (i == to && from < to) end = positionAt(text, scenePos);
        if (i == to && from > to) start = positionAt(text, scenePos);
        if (from == to) {
            start = std::min(anchorPosition_, positionAt(text, scenePos));
            end = std::max(anchorPosition_, positionAt(text, scenePos));
        }
        select(text, start, end);
        now << text;
    }
    for (const QPointer<QQuickItem>& was : std::as_const(selected_)) {
        if (was && !now.contains(was)) deselect(was);
    }
    selected_ = now;
    Q_EMIT selectionChanged();
}

QString TextSelectionRegion::selectedText() const {
    QStringList parts;
    for (const QPointer<QQuickItem>& text : selected_) {
        if (!text) continue;
        const QString part = text->property("selectedText").toString();
        if (!part.isEmpty()) parts << part;
    }
    return parts.join(QLatin1Char('\n'));
}

void TextSelectionRegion::copy() const {
    const QString text = selectedText();
    if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

void TextSelectionRegion::clear() {
    const bool had = !selected_.isEmpty();
    for (const QPointer<QQuickItem>& text : std::as_const(selected_)) {
        if (text) deselect(text);
    }
    selected_.clear();
    if (had) Q_EMIT selectionChanged();
}

bool TextSelectionRegion::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride && spansTexts() &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        event->accept();
        return true;
    }
    return QQuickItem::event(event);
}

void TextSelectionRegion::keyPressEvent(QKeyEvent* event) {
    if (spansTexts() && event->matches(QKeySequence::Copy)) {
        copy();
        event->accept();
        return;
    }
    QQuickItem::keyPressEvent(event);
}

}  // namespace velm::app
