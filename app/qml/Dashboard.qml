import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// After pairing: today, the state of the internet, time left, social media and the rules.
ColumnLayout {
    readonly property var v: presenter.view
    spacing: 16

    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        BrandText {
            text: v.date
            color: Brand.muted
            font.pixelSize: Brand.subheadline
            font.weight: Font.DemiBold
        }
        BrandText {
            text: v.hello
            font.pixelSize: Brand.largeTitle
            font.weight: Font.Black
            Layout.fillWidth: true
        }
        BrandText {
            text: presenter.text("home.subtitle")
            color: Brand.muted
            Layout.fillWidth: true
        }
    }

    Rectangle {
        id: hero
        Layout.fillWidth: true
        implicitHeight: Math.max(heroText.implicitHeight, 72) + 44
        radius: 24
        color: v.heroAllowed ? Brand.mint : Brand.yellow

        ColumnLayout {
            id: heroText
            x: 24
            y: 22
            width: parent.width - 48 - 96
            spacing: 12
            SymbolLabel {
                Layout.fillWidth: true
                symbol: v.heroSymbol
                tint: v.heroAllowed ? Brand.teal : Brand.ink
                text: v.heroTitle
                font.pixelSize: Brand.title2
                font.weight: Font.Bold
            }
            BrandText {
                text: v.heroDetail
                font.pixelSize: Brand.callout
                Layout.fillWidth: true
            }
            BrandText {
                visible: v.until !== ""
                text: v.until
                font.pixelSize: Brand.headline
                font.weight: Font.DemiBold
            }
            ProminentButton {
                visible: v.showRepair
                text: presenter.text("setup.repair")
                onClicked: presenter.install()
            }
            BrandText {
                visible: v.showRepair && v.hasSetupMessage
                text: v.setupMessage
                font.pixelSize: Brand.caption
                Layout.fillWidth: true
            }
        }
        Symbol {
            anchors { right: parent.right; rightMargin: 28; verticalCenter: parent.verticalCenter }
            name: v.heroLargeSymbol
            tint: v.heroAllowed ? Brand.teal : Brand.ink
            side: 64
        }
    }

    RowLayout {
        visible: v.hasPolicy
        Layout.fillWidth: true
        spacing: 16

        Card {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 1
            spacing: 6
            BrandText {
                text: presenter.text("time.title")
                font.pixelSize: Brand.headline
                font.weight: Font.DemiBold
            }
            BrandText {
                visible: v.hasLimit === true
                text: v.remaining || ""
                font.pixelSize: 30
                font.weight: Font.Black
            }
            BrandText {
                visible: v.hasLimit === true
                text: v.limit || ""
                color: Brand.muted
                font.pixelSize: Brand.caption
            }
            Rectangle {
                visible: v.hasLimit === true
                Layout.fillWidth: true
                implicitHeight: 8
                radius: 4
                color: Brand.mint
                Rectangle {
                    width: parent.width * (v.progress || 0)
                    height: parent.height
                    radius: 4
                    color: Brand.teal
                }
            }
            BrandText {
                visible: v.hasLimit === false
                text: presenter.text("time.unlimited")
                font.pixelSize: Brand.title2
                font.weight: Font.Bold
            }
            BrandText {
                visible: v.hasLimit === false
                text: v.used || ""
                color: Brand.muted
                font.pixelSize: Brand.caption
            }
            BrandText {
                text: presenter.text("time.counting")
                color: Brand.muted
                font.pixelSize: Brand.caption
                Layout.fillWidth: true
            }
            ProminentButton {
                text: presenter.text("time.ask")
                symbol: "plus.bubble.fill"
                enabled: v.askEnabled === true
                onClicked: presenter.askForTime()
            }
            BrandText {
                text: presenter.text("time.guardianDecides")
                color: Brand.muted
                font.pixelSize: Brand.caption
                Layout.fillWidth: true
            }
            BrandText {
                visible: v.error !== ""
                text: v.error
                font.pixelSize: Brand.caption
                Layout.fillWidth: true
            }
        }

        Card {
            visible: v.hasSocial === true
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 1
            SymbolLabel {
                Layout.fillWidth: true
                symbol: "bubble.left.and.bubble.right"
                tint: Brand.teal
                text: presenter.text("social.title")
                font.pixelSize: Brand.headline
                font.weight: Font.DemiBold
            }
            BrandText {
                text: v.socialLine || ""
                color: Brand.muted
                font.pixelSize: Brand.callout
                Layout.fillWidth: true
            }
            Repeater {
                model: v.socialRows || []
                ScheduleRow { row: modelData; Layout.fillWidth: true }
            }
        }
    }

    Card {
        visible: v.hasPolicy
        Layout.fillWidth: true
        spacing: 12
        BrandText {
            text: presenter.text("rules.title")
            font.pixelSize: Brand.headline
            font.weight: Font.DemiBold
        }
        Repeater {
            model: v.todayRows || []
            ScheduleRow { row: modelData; Layout.fillWidth: true }
        }
        SymbolLabel {
            visible: v.hasPolicy && (v.todayRows || []).length === 0
            Layout.fillWidth: true
            symbol: "calendar.badge.checkmark"
            tint: Brand.teal
            text: presenter.text("rules.noSchedule")
            color: Brand.muted
        }
        ColumnLayout {
            id: other
            property bool open: false
            visible: (v.otherRows || []).length > 0
            Layout.fillWidth: true
            spacing: 12
            ItemDelegate {
                Layout.fillWidth: true
                leftPadding: 0
                onClicked: other.open = !other.open
                contentItem: BrandText {
                    text: (other.open ? "▾  " : "▸  ") + presenter.text("rules.other")
                    color: Brand.teal
                    font.weight: Font.DemiBold
                }
                background: Item {}
            }
            Repeater {
                model: other.open ? (v.otherRows || []) : []
                ScheduleRow { row: modelData; Layout.fillWidth: true }
            }
        }
    }

    SyncLine { Layout.fillWidth: true }
}
