#pragma once

#include <QList>
#include <QQuickItem>
#include <QString>

namespace velm::test {

// The first item under `item` (itself included) of that object name, shown or not.
inline QQuickItem* findNamed(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findNamed(child, name)) return found;
    return nullptr;
}

// Every shown item under `item` of that object name, in the tree's order (a hidden item
// hides what it holds).
inline QList<QQuickItem*> shownNamed(QQuickItem* item, const QString& name) {
    QList<QQuickItem*> found;
    if (!item) return found;
    for (QQuickItem* child : item->childItems()) {
        if (!child->isVisible()) continue;
        if (child->objectName() == name) found << child;
        found << shownNamed(child, name);
    }
    return found;
}

// Whether the chat screen under `root` is still scrolling to a jump's row: a near row is
// reached by a short animation, and only placed once it ends.
inline bool jumpScrolling(QObject& root) {
    QObject* scroll = root.findChild<QObject*>(QStringLiteral("jumpScroll"));
    return scroll && scroll->property("running").toBool();
}

}  // namespace velm::test
