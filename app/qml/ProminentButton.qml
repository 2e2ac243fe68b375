import QtQuick
import QtQuick.Controls.Basic

// The prominent bordered button: filled with the accent colour.
Button {
    id: button
    property string symbol

    font.pixelSize: Brand.body
    font.weight: Font.DemiBold
    leftPadding: 16
    rightPadding: 16
    topPadding: 9
    bottomPadding: 9
    contentItem: SymbolLabel {
        symbol: button.symbol
        tint: "white"
        text: button.text
        color: "white"
        font: button.font
        opacity: button.enabled ? 1 : 0.6
    }
    background: Rectangle {
        implicitHeight: 36
        radius: 10
        color: button.enabled ? (button.down ? Qt.darker(Brand.teal, 1.2) : Brand.teal)
                              : Qt.rgba(0.37, 0.4, 0.45, 0.45)
    }
}
