import QtQuick
import QtQuick.Controls.Basic

// The "home" window. Closing it hides it; the tray item brings it back.
ApplicationWindow {
    id: window
    title: "Zavel Family"
    width: 980
    height: 760
    minimumWidth: 780
    minimumHeight: 620
    color: Brand.paper
    palette.window: Brand.paper
    palette.windowText: Brand.ink
    palette.base: "white"
    palette.text: Brand.ink
    palette.button: "white"
    palette.buttonText: Brand.ink

    Shortcut {
        sequences: [StandardKey.Quit]
        context: Qt.ApplicationShortcut
        onActivated: shell.requestQuit()
    }

    HomeView { anchors.fill: parent }
}
