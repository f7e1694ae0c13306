#pragma once

#include <QObject>

class QQuickItem;

namespace velm::app {

// Column, Row and Flow place their children when the window next polishes, so an item
// made now reports a height its positioners have not reached yet. A list that measures a
// row as soon as it is made fills its view with rows that then grow and push others out:
// made for nothing. Settling a new row lays out every positioner in it, innermost first.
// QML: "import velm.widgets 1.0", Positioners.settle(item).
class Positioners : public QObject {
    Q_OBJECT

public:
    static Positioners& instance();
    Q_INVOKABLE void settle(QQuickItem* root) const;

private:
    Positioners() = default;
};

}  // namespace velm::app
