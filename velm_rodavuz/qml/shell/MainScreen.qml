import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The home screen: a rail beside the selected section on the desktop layout; a bottom tab
// bar, or the conversation list alone, on narrow layouts.
Rectangle {
    id: screen
    required property QtObject model
    property QtObject colors: null
    readonly property bool dark: colors ? colors.dark : false
    readonly property color active: colors ? colors.primary : "black"
    readonly property color inactive: colors ? Qt.rgba(colors.onSurface.r, colors.onSurface.g, colors.onSurface.b, 0.4)
                                             : "#999999"
    color: colors ? colors.background : "white"

    Binding { target: screen.model; property: "windowWidth"; value: screen.width; when: screen.width > 0 }

    // The sections' views are counted, not listed: a new list of the same sections (a width
    // across the desktop layout's threshold, the parent status) reloads what each shows in
    // place, and never takes an item out from under a layout that is arranging it.
    readonly property int sectionCount: screen.model.sections.length
    RowLayout {
        anchors.fill: parent
        spacing: 0

        // The desktop rail.
        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 56
            visible: screen.model.desktop
            color: screen.colors ? screen.colors.surfaceDim : "#F6F6F6"

            ColumnLayout {
                anchors.fill: parent
                anchors.topMargin: 16
                anchors.bottomMargin: 16
                spacing: 0

                Repeater {
                    model: screen.sectionCount
                    Item {
                        id: entry
                        required property int index
                        readonly property var modelData: screen.model.sections[index] ?? ({ type: "chat", label: "" })
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: navIcon.width + 24
                        implicitHeight: navIcon.height + 24
                        AnimatedNavIcon {
                            id: navIcon
                            anchors.centerIn: parent
                            type: entry.modelData.type
                            selected: entry.index === screen.model.desktopSelectedIndex
                            activeColor: screen.active
                            inactiveColor: screen.inactive
                            dark: screen.dark
                        }
                        MouseArea {
                            id: railTap
                            anchors.fill: parent
                            hoverEnabled: true
                            Accessible.role: Accessible.Button
                            Accessible.name: entry.modelData.label
                            onClicked: screen.model.selectDesktop(entry.index)
                        }
                        ToolTip.visible: railTap.containsMouse
                        ToolTip.delay: 500
                        ToolTip.text: entry.modelData.label
                    }
                }
                Item { Layout.fillHeight: true }
                TipToolButton {
                    objectName: "railCallsButton"
                    Layout.alignment: Qt.AlignHCenter
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "call"; size: 24; tint: screen.inactive } }
                    Accessible.name: "Calls"
                    tip: "Calls"
                    onClicked: screen.model.openCalls()
                    Rectangle {
                        objectName: "missedCallDot"
                        visible: screen.model.missedCalls
                        width: 13; height: 13; radius: 6.5
                        x: parent.width - 16; y: 3
                        color: screen.colors ? screen.colors.error : "red"
                        border.width: 1.5
                        border.color: screen.colors ? screen.colors.surfaceDim : "white"
                    }
                }
                TipToolButton {
                    objectName: "railContactsButton"
                    Layout.alignment: Qt.AlignHCenter
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "person"; size: 24; tint: screen.inactive } }
                    Accessible.name: "Contacts"
                    tip: "Contacts"
                    onClicked: screen.model.openContacts()
                    Rectangle {
                        visible: screen.model.contactsAttention
                        width: 13; height: 13; radius: 6.5
                        x: parent.width - 16; y: 3
                        color: screen.colors ? screen.colors.error : "red"
                        border.width: 1.5
                        border.color: screen.colors ? screen.colors.surfaceDim : "white"
                    }
                }
                TipToolButton {
                    objectName: "railSettingsButton"
                    Layout.alignment: Qt.AlignHCenter
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "settings"; size: 24; tint: screen.inactive } }
                    Accessible.name: "Settings"
                    tip: "Settings"
                    onClicked: screen.model.openSettings()
                }
            }
        }
        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            visible: screen.model.desktop
            color: screen.colors ? Qt.rgba(screen.colors.outline.r, screen.colors.outline.g, screen.colors.outline.b, 0.3)
                                 : "#DDDDDD"
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            // Every section stays alive while hidden.
            StackLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: screen.model.desktop ? screen.model.desktopSelectedIndex : screen.model.selectedIndex
                Repeater {
                    model: screen.sectionCount
                    HomeSectionView { sections: screen.model.sections; colors: screen.colors }
                }
            }

            // The bottom tab bar, only with more than one section, and made only then.
            Loader {
                Layout.fillWidth: true
                Layout.preferredHeight: 80
                active: screen.model.showTabBar
                visible: active
                sourceComponent: Component {
                    Rectangle {
                        color: screen.colors ? screen.colors.surface : "#F6F6F6"
                        Rectangle {
                            anchors { left: parent.left; right: parent.right; top: parent.top }
                            height: 0.5
                            color: screen.colors ? Qt.rgba(screen.colors.outline.r, screen.colors.outline.g,
                                                           screen.colors.outline.b, 0.3) : "#DDDDDD"
                        }
                        RowLayout {
                            anchors.fill: parent
                            anchors.bottomMargin: 8
                            Repeater {
                                model: screen.sectionCount
                                Item {
                                    id: tab
                                    required property int index
                                    readonly property var modelData: screen.model.sections[index] ?? ({ type: "chat", label: "" })
                                    readonly property bool isSelected: index === screen.model.selectedIndex
                                    Layout.fillWidth: true
                                    Layout.fillHeight: true
                                    ColumnLayout {
                                        anchors.centerIn: parent
                                        spacing: 4
                                        AnimatedNavIcon {
                                            Layout.alignment: Qt.AlignHCenter
                                            type: tab.modelData.type
                                            selected: tab.isSelected
                                            activeColor: screen.active
                                            inactiveColor: screen.inactive
                                            dark: screen.dark
                                        }
                                        Label {
                                            textFormat: Text.PlainText
                                            Layout.alignment: Qt.AlignHCenter
                                            text: tab.modelData.label
                                            font.pixelSize: 12
                                            color: tab.isSelected ? screen.active : screen.inactive
                                        }
                                    }
                                    MouseArea {
                                        anchors.fill: parent
                                        Accessible.role: Accessible.Button
                                        Accessible.name: tab.modelData.label
                                        onClicked: screen.model.select(tab.index)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
