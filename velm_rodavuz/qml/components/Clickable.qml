import QtQuick

// Makes its content tappable; the hand cursor shows only when someone listens.
MouseArea {
    id: area
    property string accessibleName
    property bool tapHandled: false
    property bool tapUpHandled: false
    signal tapped()
    signal tappedUp(real x, real y)

    readonly property bool interactive: tapHandled || tapUpHandled
    enabled: interactive
    hoverEnabled: interactive
    cursorShape: interactive ? Qt.PointingHandCursor : Qt.ArrowCursor
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    onClicked: if (tapHandled) area.tapped()
    onReleased: mouse => { if (tapUpHandled) area.tappedUp(mouse.x, mouse.y) }
}
