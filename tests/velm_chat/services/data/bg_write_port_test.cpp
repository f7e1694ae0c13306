#include "velm_chat/services/data/bg_write_port.h"

#include "core/named_ports.h"
#include "velm_chat/database/live_query.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class BgWritePortTest : public SessionUpkeepTest {
protected:
    void post(const QJsonValue& message) {
        auto port = core::port_names::lookupPortByName("velm_chat_bg_writes_main");
        ASSERT_TRUE(port.has_value());
        port->send(message);
        drainEvents();
        clock.clock.flush();
    }
};

TEST_F(BgWritePortTest, ADownloadUpdateRerunsTheMainContextsLiveQueries) {
    QList<QJsonObject> inserted;
    chat::BgWritePort port([&](const QJsonObject& signal) { inserted << signal; });
    port.setup();

    // Another connection wrote the row: the main context's query hears only of the signal.
    auto chats = db().watchAllChats();
    int runs = 0;
    QObject::connect(chats.get(), &chat::LiveQueryBase::changed, [&] { ++runs; });
    db().execute("INSERT INTO chats (id, type, participant_ids, notification_settings, admin_ids, permissions) "
                 "VALUES (?, 'direct', '[]', '{}', '[]', '{}')",
                 {kChat1});
    clock.clock.flush();
    EXPECT_EQ(runs, 0);

    const QJsonValue ignored[] = {QJsonValue("download_update"), QJsonArray{"download_update"},
                                  QJsonObject{{"event", "deleted"}}, QJsonObject{{"msgId", "m"}}};
    for (const auto& m : ignored) post(m);
    EXPECT_EQ(runs, 0);

    post(QJsonObject{{"event", "download_update"}, {"msgId", testId('m', 1)}});
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(inserted.isEmpty());

    post(QJsonObject{{"event", "inserted"}, {"convId", kChat1}, {"msgId", testId('m', 1)}});
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted[0].value("convId").toString(), kChat1);
}

TEST_F(BgWritePortTest, WithoutASessionTheSignalIsLoggedAndTeardownFreesTheName) {
    {
        chat::BgWritePort port;
        port.setup();
        signOut();
        post(QJsonObject{{"event", "download_update"}, {"msgId", testId('m', 1)}});
        EXPECT_TRUE(logs.contains("BG_WRITE_PORT: notifyTablesChanged (download_update) failed: NoChatSession"));
        EXPECT_TRUE(logs.ring().join("\n").contains("BG_WRITE_PORT: notifyTablesChanged (download_update) failed"));
    }
    EXPECT_FALSE(core::port_names::lookupPortByName("velm_chat_bg_writes_main").has_value());

    // A newer port keeps its name when an older one goes.
    auto older = std::make_unique<chat::BgWritePort>();
    older->setup();
    chat::BgWritePort newer;
    newer.setup();
    older.reset();
    EXPECT_TRUE(core::port_names::lookupPortByName("velm_chat_bg_writes_main").has_value());
}

}  // namespace
}  // namespace velm::test
