import QtQuick
import QtQuick.Layouts

// A white rounded card; its children stack top to bottom.
Rectangle {
    default property alias content: stack.data
    property int padding: 24
    property alias spacing: stack.spacing

    color: "white"
    radius: 24
    implicitHeight: stack.implicitHeight + 2 * padding
    implicitWidth: stack.implicitWidth + 2 * padding

    ColumnLayout {
        id: stack
        x: parent.padding
        y: parent.padding
        width: parent.width - 2 * parent.padding
        spacing: 10
    }
}
