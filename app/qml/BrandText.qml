import QtQuick

// Text in the window's ink, wrapping within its width.
Text {
    color: Brand.ink
    font.pixelSize: Brand.body
    wrapMode: Text.WordWrap
    textFormat: Text.PlainText
}
