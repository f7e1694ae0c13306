#include "velm_rodavuz/widgets/positioner_settle.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QQmlEngine>
#include <QQuickItem>

namespace velm::app {

namespace {

void registerPositioners() {
    qmlRegisterSingletonType<Positioners>("velm.widgets", 1, 0, "Positioners", [](QQmlEngine*, QJSEngine*) -> QObject* {
        QObject* positioners = &Positioners::instance();
        QJSEngine::setObjectOwnership(positioners, QJSEngine::CppOwnership);
        return positioners;
    });
}

// Children before their parent: a positioner's size is its children's, placed.
void settleUnder(QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) settleUnder(child);
    // forceLayout() places the children only when one changed since the last placing.
    if (item->inherits("QQuickBasePositioner")) QMetaObject::invokeMethod(item, "forceLayout");
}

}  // namespace
Q_COREAPP_STARTUP_FUNCTION(registerPositioners)

Positioners& Positioners::instance() {
    static Positioners* positioners = new Positioners();
    return *positioners;
}

void Positioners::settle(QQuickItem* root) const {
    if (root) settleUnder(root);
}

}  // namespace velm::app
