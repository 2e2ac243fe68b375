import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The brand mark, where the child is, and a word about this computer.
Flickable {
    id: sidebar
    readonly property var v: presenter.view

    contentHeight: stack.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    ColumnLayout {
        id: stack
        x: 24
        y: 24
        width: sidebar.width - 48
        spacing: 22

        RowLayout {
            spacing: 10
            Rectangle {
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
                radius: 15
                color: Brand.yellow
                Symbol { anchors.centerIn: parent; name: "leaf.fill"; tint: Brand.ink; side: 24 }
            }
            ColumnLayout {
                spacing: -4
                // The two brand words are the brand's own, not translated.
                BrandText { text: "zavel"; font.pixelSize: 27; font.weight: Font.Black }
                BrandText {
                    text: "FAMILY"
                    font.pixelSize: 9
                    font.weight: Font.Black
                    font.letterSpacing: 3
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: nav.implicitHeight + 28
            radius: 14
            color: Brand.mint
            SymbolLabel {
                id: nav
                x: 14
                y: 14
                width: parent.width - 28
                symbol: v.navSymbol
                tint: Brand.teal
                text: v.navText
                font.pixelSize: Brand.headline
                font.weight: Font.DemiBold
            }
        }

        Card {
            Layout.fillWidth: true
            padding: 16
            radius: 18
            spacing: 8
            Symbol { name: "laptopcomputer"; tint: Brand.teal; side: 38 }
            BrandText {
                text: presenter.text("sidebar.thisMac")
                font.pixelSize: Brand.headline
                font.weight: Font.DemiBold
                Layout.fillWidth: true
            }
            BrandText {
                text: presenter.text("sidebar.rules")
                color: Brand.muted
                font.pixelSize: Brand.callout
                Layout.fillWidth: true
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0, 0, 0, 0.1) }
            SymbolLabel {
                Layout.fillWidth: true
                symbol: "hand.raised.fill"
                tint: Brand.teal
                text: presenter.text("sidebar.private")
                font.pixelSize: Brand.caption
            }
        }
    }
}
