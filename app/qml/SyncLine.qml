import QtQuick
import QtQuick.Layouts

// When the daemon last heard from the cloud, and a notice when that is long ago.
ColumnLayout {
    readonly property var v: presenter.view
    spacing: 6

    SymbolLabel {
        Layout.fillWidth: true
        symbol: "arrow.triangle.2.circlepath"
        tint: Brand.muted
        text: v.sync
        color: Brand.muted
        font.pixelSize: Brand.caption
    }
    Rectangle {
        visible: v.offline
        Layout.fillWidth: true
        implicitHeight: notice.implicitHeight + 16
        radius: 10
        color: Qt.rgba(1.0, 0.804, 0.0, 0.25)
        BrandText {
            id: notice
            x: 12
            y: 8
            width: parent.width - 24
            text: presenter.text("sync.offline")
            font.pixelSize: Brand.caption
        }
    }
}
