#pragma once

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

}  // namespace velm::test
