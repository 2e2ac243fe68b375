import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// Before pairing: install the protection, then pair through the parent's phone.
ColumnLayout {
    readonly property var v: presenter.view
    spacing: 18

    ColumnLayout {
        spacing: 6
        Layout.fillWidth: true
        BrandText {
            text: presenter.text("setup.title")
            font.pixelSize: Brand.largeTitle
            font.weight: Font.Black
            Layout.fillWidth: true
        }
        BrandText {
            text: presenter.text("setup.subtitle")
            color: Brand.muted
            Layout.fillWidth: true
        }
    }

    Card {
        Layout.fillWidth: true
        SymbolLabel {
            Layout.fillWidth: true
            symbol: "checkmark.shield"
            tint: Brand.teal
            text: presenter.text("setup.serviceTitle")
            font.pixelSize: Brand.title3
            font.weight: Font.Bold
        }
        BrandText { text: presenter.text("setup.serviceBody"); Layout.fillWidth: true }
        ProminentButton {
            text: presenter.text("setup.install")
            onClicked: presenter.install()
        }
        BrandText {
            visible: v.hasSetupMessage
            text: v.setupMessage
            font.pixelSize: Brand.callout
            Layout.fillWidth: true
        }
    }

    Card {
        Layout.fillWidth: true
        ProminentButton {
            visible: !v.hasLink
            text: presenter.text("setup.pair")
            symbol: "link"
            enabled: v.pairEnabled
            onClicked: presenter.pair()
        }
        RowLayout {
            visible: v.hasLink
            spacing: 24
            Layout.fillWidth: true
            Rectangle {
                color: "white"
                border.color: Qt.rgba(0, 0, 0, 0.08)
                radius: 12
                Layout.preferredWidth: 262
                Layout.preferredHeight: 262
                Image {
                    anchors.centerIn: parent
                    width: 230
                    height: 230
                    source: v.hasLink ? v.qrSource : ""
                    smooth: false
                    fillMode: Image.PreserveAspectFit
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                BrandText {
                    text: presenter.text("setup.scan")
                    font.pixelSize: Brand.headline
                    font.weight: Font.DemiBold
                    Layout.fillWidth: true
                }
                BrandText {
                    text: presenter.text("setup.scanBody")
                    color: Brand.muted
                    Layout.fillWidth: true
                }
                BrandText {
                    visible: v.hasCountdown
                    text: presenter.countdown
                    font.family: "DejaVu Sans Mono"
                    font.pixelSize: 28
                    font.weight: Font.Bold
                    color: Brand.teal
                }
                ProminentButton {
                    visible: v.expired
                    text: presenter.text("setup.newCode")
                    enabled: v.newCodeEnabled
                    onClicked: presenter.pair()
                }
            }
        }
    }

    BrandText {
        visible: v.error !== ""
        text: v.error
        font.pixelSize: Brand.caption
        Layout.fillWidth: true
    }
    BrandText {
        text: presenter.text("setup.standardAccount")
        color: Brand.muted
        font.pixelSize: Brand.caption
        Layout.fillWidth: true
    }
}
