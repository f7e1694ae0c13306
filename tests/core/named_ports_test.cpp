#include "core/named_ports.h"
#include "tests/support/fake_clock.h"
#include "tests/support/thread_run.h"

#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

using namespace velm;

namespace {

TEST(NamedPorts, DeliversOnTheReceiversThreadAfterTheSendAndAReRegistrationReplacesTheName) {
    QStringList first;
    QStringList second;
    QThread* ranOn = nullptr;
    core::ReceivePort one([&](const QJsonValue& m) {
        first << m.toString();
        ranOn = QThread::currentThread();
    });
    core::ReceivePort two([&](const QJsonValue& m) { second << m.toString(); });
    core::port_names::registerPortWithName(one.sendPort(), "test_port");

    test::runOnThreads({[] { core::port_names::lookupPortByName("test_port")->send(QJsonValue("from a thread")); }});
    core::port_names::lookupPortByName("test_port")->send(QJsonValue("from here"));
    EXPECT_TRUE(first.isEmpty());
    test::drainEvents();
    EXPECT_EQ(first, (QStringList{"from a thread", "from here"}));
    EXPECT_EQ(ranOn, QThread::currentThread());

    core::port_names::registerPortWithName(two.sendPort(), "test_port");
    core::port_names::lookupPortByName("test_port")->send(QJsonValue("later"));
    test::drainEvents();
    EXPECT_EQ(first.size(), 2);
    EXPECT_EQ(second, QStringList{"later"});

    EXPECT_TRUE(core::port_names::removePortNameMapping("test_port"));
    EXPECT_FALSE(core::port_names::lookupPortByName("test_port").has_value());
    EXPECT_FALSE(core::port_names::removePortNameMapping("test_port"));
}

TEST(NamedPorts, AClosedPortDropsWhatIsStillOnTheWay) {
    int received = 0;
    auto port = std::make_unique<core::ReceivePort>([&](const QJsonValue&) { ++received; });
    const core::SendPort send = port->sendPort();
    send.send(QJsonValue(1));
    port.reset();
    send.send(QJsonValue(2));
    test::drainEvents();
    EXPECT_EQ(received, 0);
}

}  // namespace
