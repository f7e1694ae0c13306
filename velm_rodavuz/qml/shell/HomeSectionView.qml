import QtQuick

// One section of the home screen: loads the page its entry names with the entry's model, and
// loads again only when the entry names another page or model.
Loader {
    id: section
    required property int index
    // The home's section entries: each names its page and the model it shows.
    required property var sections
    property QtObject colors: null
    readonly property var entry: sections[index]
    property var shownModel: null
    function show() {
        if (!entry || (entry.model === shownModel && String(entry.source) === String(source))) return
        shownModel = entry.model
        setSource(entry.source, { model: entry.model, colors: section.colors })
    }
    onEntryChanged: show()
    Component.onCompleted: show()
}
