pragma Singleton
import QtQuick

// The app's palette (sRGB) and the type sizes the views share.
QtObject {
    readonly property color ink: Qt.rgba(0.11, 0.125, 0.2, 1)
    readonly property color muted: Qt.rgba(0.37, 0.4, 0.45, 1)
    readonly property color paper: Qt.rgba(0.973, 0.961, 1.0, 1)
    readonly property color teal: Qt.rgba(0.0, 0.45, 0.43, 1)
    readonly property color mint: Qt.rgba(0.83, 0.97, 0.96, 1)
    readonly property color yellow: Qt.rgba(1.0, 0.804, 0.0, 1)

    readonly property int largeTitle: 30
    readonly property int title2: 22
    readonly property int title3: 19
    readonly property int headline: 15
    readonly property int body: 14
    readonly property int callout: 14
    readonly property int subheadline: 13
    readonly property int caption: 12
}
