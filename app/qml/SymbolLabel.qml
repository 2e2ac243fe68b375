import QtQuick
import QtQuick.Layouts

// A symbol followed by its text, like a labelled system symbol.
RowLayout {
    property alias symbol: icon.name
    property alias tint: icon.tint
    property alias text: label.text
    property alias color: label.color
    property alias font: label.font

    spacing: 8
    // Without a symbol the text stands alone, with no gap before it.
    Symbol {
        id: icon
        side: label.font.pixelSize + 4
        visible: name.length > 0
        Layout.alignment: Qt.AlignVCenter
    }
    BrandText { id: label; Layout.fillWidth: true }
}
