#pragma once

#include <QAbstractItemModel>
#include <QByteArray>
#include <QQmlComponent>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace velm::bench {

// A list of plain text rows over a model's display texts: the baseline of a drawn list.
inline const QByteArray kPlainList = R"(
import QtQuick
ListView {
    required model
    delegate: Text {
        required property string display
        width: ListView.view.width
        height: 72
        text: display
        verticalAlignment: Text.AlignVCenter
    }
}
)";

// "Person 0" … : the titles of count plain rows.
inline QStringList personTitles(int count) {
    QStringList titles;
    for (int i = 0; i < count; ++i) titles << QStringLiteral("Person %1").arg(i);
    return titles;
}

// The plain list over the model, made by the component (null on failure: its errors say why).
inline std::unique_ptr<QObject> createPlainList(QQmlComponent& component, QAbstractItemModel& model) {
    component.setData(kPlainList, QUrl(QStringLiteral("qrc:/bench/PlainList.qml")));
    return std::unique_ptr<QObject>(
        component.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(&model)}}));
}

}  // namespace velm::bench
