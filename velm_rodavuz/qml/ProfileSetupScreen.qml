import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// The optional profile photo right after registration; "Next" without one is the skip.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        Label {
            text: "velm"
            font.bold: true
            font.pixelSize: 22
        }
        Label {
            text: "Set up your profile"
            font.bold: true
            font.pixelSize: 28
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "Add a profile picture to help your contacts recognize you"
        }

        AbstractButton {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 160
            implicitHeight: 160
            Accessible.name: "Profile Picture"
            onClicked: screen.model.pickImage()
            background: Rectangle {
                radius: 80
                color: "transparent"
                border.width: 2
                border.color: Material.accentColor
            }
            contentItem: Item {
                Image {
                    anchors.fill: parent
                    anchors.margins: 4
                    visible: screen.model.hasImage
                    source: screen.model.hasImage ? "file://" + screen.model.imagePath : ""
                    fillMode: Image.PreserveAspectCrop
                }
                Label {
                    anchors.centerIn: parent
                    visible: !screen.model.hasImage
                    text: "Add photo"
                }
            }
        }

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: screen.model.hint
            color: screen.model.hasImage ? Material.accentColor : Material.foreground
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            visible: screen.model.hasImage
            flat: true
            text: "Remove Photo"
            Accessible.name: "Remove Photo"
            onClicked: screen.model.removeImage()
        }

        Item { Layout.fillHeight: true }

        Button {
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            highlighted: true
            enabled: !screen.model.saving
            text: screen.model.buttonText
            Accessible.name: "Next"
            onClicked: screen.model.next()
        }
    }
}
