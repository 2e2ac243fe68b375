import QtQuick
import QtQuick.Layouts

// One schedule: its tile, label, window, days and what it does.
RowLayout {
    property var row

    spacing: 14
    Rectangle {
        Layout.preferredWidth: 42
        Layout.preferredHeight: 42
        Layout.alignment: Qt.AlignTop
        radius: 13
        color: Brand.mint
        Symbol { anchors.centerIn: parent; name: row.symbol; tint: Brand.teal; side: 22 }
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        BrandText { text: row.label; font.weight: Font.DemiBold; Layout.fillWidth: true }
        BrandText {
            text: row.window + "  ·  " + row.days
            color: Brand.muted
            font.pixelSize: Brand.callout
            Layout.fillWidth: true
        }
        BrandText { text: row.state; color: Brand.teal; font.pixelSize: Brand.caption }
    }
}
