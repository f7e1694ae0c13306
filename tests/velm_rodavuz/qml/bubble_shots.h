#pragma once

#include "core/date_time.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickWindow>
#include <QString>

#include <gtest/gtest.h>

namespace velm::test {

// A stored row of the screenshot conversations: one chat, one fixed time.
inline chat::Message shotRow(const QString& id, const QString& type, const QString& status, bool own) {
    chat::Message m;
    m.id = id;
    m.conversationId = "00000000-0000-4000-9000-0000000000ff";
    m.senderId = own ? "me" : "ada";
    m.type = type;
    m.status = status;
    m.reactions = "{}";
    m.createdAt = core::DateTime::local(2025, 3, 7, 9, 5, 4);
    return m;
}

// Lets the window settle (pictures decode, animations start), then saves it as
// dir/name-light.png or dir/name-dark.png.
inline void shootWindow(QQuickWindow& window, const QString& dir, const QString& name, bool dark) {
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const QImage image = window.grabWindow();
    const QString path = dir + "/" + name + (dark ? "-dark.png" : "-light.png");
    EXPECT_TRUE(image.save(path)) << path.toStdString();
}

}  // namespace velm::test
