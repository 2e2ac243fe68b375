import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The sidebar and the main column: the dashboard when paired, else the setup screen.
Item {
    readonly property var v: presenter.view

    Sidebar {
        id: sidebar
        width: 190
        anchors { top: parent.top; bottom: parent.bottom; left: parent.left }
    }

    Flickable {
        id: main
        anchors { top: parent.top; bottom: parent.bottom; left: sidebar.right; right: parent.right }
        contentWidth: width
        contentHeight: column.implicitHeight + 72
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 36
            y: 36
            width: Math.min(780, main.width - 72)
            spacing: 18

            SymbolLabel {
                visible: v.preview
                symbol: "eye"
                tint: Brand.muted
                text: presenter.text("preview.notice")
                color: Brand.muted
                font.pixelSize: Brand.caption
                Layout.fillWidth: true
            }
            Loader {
                Layout.fillWidth: true
                sourceComponent: v.paired ? dashboard : setup
            }
        }
    }

    Component { id: dashboard; Dashboard {} }
    Component { id: setup; SetupScreen {} }
}
