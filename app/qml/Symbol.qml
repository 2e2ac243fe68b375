import QtQuick

// A system symbol by name, tinted; the image comes from the symbol table in C++.
Image {
    property string name
    property color tint: Brand.ink
    property int side: 18

    width: side
    height: side
    sourceSize: Qt.size(side * 2, side * 2)
    source: name ? "image://symbol/" + tint.toString().substring(1) + "/" + name : ""
    fillMode: Image.PreserveAspectFit
    smooth: true
}
