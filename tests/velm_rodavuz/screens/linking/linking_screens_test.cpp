#include "core/async.h"
#include "core/completer.h"
#include "tests/support/encryption_accounts.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_encryption_backend.h"
#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"
#include "velm_chat/models/linked_device.h"
#include "velm_chat/services/identity/device_provisioning_service.h"
#include "velm_chat/services/identity/device_registry_backend.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/utils/state_error.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_rodavuz/screens/linking/link_device_scan_screen.h"
#include "velm_rodavuz/screens/linking/link_this_device_screen.h"
#include "velm_rodavuz/screens/linking/linked_devices_screen.h"
#include "velm_rodavuz/screens/linking/linking_texts.h"
#include "velm_rodavuz/services/app_lifecycle.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/qr_code.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include "platform/secure_store.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using velm::test::runTask;

namespace {

core::DateTime at(qint64 secondsBefore, const core::DateTime& now) {
    return core::DateTime::fromMicrosecondsSinceEpoch(now.microsecondsSinceEpoch() - secondsBefore * 1000000, true);
}

TEST(LinkingTexts, CountdownAndLastSeenLabels) {
    EXPECT_EQ(linking_texts::mmss(179000), "2:59");
    EXPECT_EQ(linking_texts::mmss(61000), "1:01");
    EXPECT_EQ(linking_texts::mmss(0), "0:00");
    EXPECT_EQ(linking_texts::mmss(-5), "0:00");
    const core::DateTime now = core::DateTime::utc(2026, 12, 16, 12);
    const struct {
        qint64 seconds;
        QString label;
    } cases[] = {
        {-30, "Active now"},        {90, "Active now"},
        {120, "Active 2 minutes ago"}, {59 * 60, "Active 59 minutes ago"},
        {60 * 60, "Active 1 hour ago"}, {23 * 3600 + 59 * 60, "Active 23 hours ago"},
        {24 * 3600, "Last used yesterday"}, {6 * 86400, "Last used 6 days ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(linking_texts::lastSeenLabel(now, at(c.seconds, now)), c.label) << c.seconds;
    EXPECT_TRUE(linking_texts::lastSeenLabel(now, at(7 * 86400, now)).startsWith("Last used Dec"));
}

TEST(LinkingTexts, FailuresTellTheirOwnSentenceOrTheOneTheirWordsPointTo) {
    auto of = [](auto error) { return std::make_exception_ptr(error); };
    EXPECT_EQ(linking_texts::fromThrownOnNewDevice(of(chat::StateError("Too many."))).message, "Too many.");
    const auto both = linking_texts::fromThrownOnNewDevice(of(std::runtime_error("connection timed out")));
    EXPECT_EQ(both.message, linking_texts::kExpired);  // the expiry words are tested first
    EXPECT_EQ(both.detail, "connection timed out");
    EXPECT_EQ(linking_texts::fromThrownOnNewDevice(of(std::runtime_error("SocketFailure: host lookup"))).message,
              linking_texts::kDropped);
    EXPECT_EQ(linking_texts::fromThrownOnNewDevice(of(std::runtime_error("channel closed"))).message, linking_texts::kStopped);
    EXPECT_EQ(linking_texts::fromThrownOnNewDevice(of(std::runtime_error("odd"))).message, linking_texts::kNotFinished);
    EXPECT_EQ(linking_texts::explainOnExistingDevice(of(chat::ProvisioningFormatError("Bad code."))), "Bad code.");
    EXPECT_EQ(linking_texts::explainOnExistingDevice(of(chat::StateError("Cancelled."))), linking_texts::kNotFinished);
    EXPECT_EQ(linking_texts::explainOnExistingDevice(of(std::runtime_error("network unreachable"))), linking_texts::kDropped);
}

TEST(TypedCodeSheet, AcceptsWhatNormalisesToACodeAndDropsOtherCharacters) {
    EXPECT_EQ(LinkDeviceScanScreen::filterTypedCode("k7m2-xq9p"), "K7M2-XQ9P");
    EXPECT_EQ(LinkDeviceScanScreen::filterTypedCode("velm://link?r=AB"), "VELMLINKRAB");
    EXPECT_EQ(LinkDeviceScanScreen::filterTypedCode("1234567890ABCDEF"), "1234567890AB");

    chat::DeviceProvisioningService service(chat::DeviceProvisioningService::Environment{});
    LinkingHost host;
    host.service = [&]() -> chat::DeviceProvisioningService& { return service; };
    LinkDeviceScanScreen screen(host, "user", {});
    screen.openTypedCodeSheet();
    const struct {
        QString typed;
        bool valid;
    } cases[] = {{"k7m2-xq9p", true}, {"LO9Z IW2K", true}, {"K7M2XQ9U", false}, {"K7M2XQ9", false}, {"K7M2XQ9PA", false}};
    for (const auto& c : cases) {
        screen.setTypedCode(c.typed);
        EXPECT_EQ(screen.typedCodeValid(), c.valid) << c.typed.toStdString();
    }
    screen.setTypedCode("k7m2-xq9p");
    EXPECT_EQ(screen.typedCode(), "K7M2-XQ9P");  // shown upper-cased with the hyphen kept
}

// A secure store whose reads wait until the test lets them go on.
class HeldSecureStore final : public platform::SecureStore {
public:
    explicit HeldSecureStore(platform::SecureStore* inner) : inner_(inner) {}
    QCoro::Task<std::optional<QString>> read(QString key) override {
        auto gate = std::make_shared<core::Completer<void>>();
        held.push_back(gate);
        co_await gate->wait();
        auto reading = inner_->read(std::move(key));
        std::optional<QString> value = co_await std::move(reading);
        co_return value;
    }
    QCoro::Task<> write(QString key, QString value) override { return inner_->write(std::move(key), std::move(value)); }
    QCoro::Task<> remove(QString key) override { return inner_->remove(std::move(key)); }
    QCoro::Task<QStringList> keys() override { return inner_->keys(); }

    std::vector<std::shared_ptr<core::Completer<void>>> held;

private:
    platform::SecureStore* inner_;
};

// The screen closed while it reads whether this device already holds the account's key:
// the check goes on without it.
TEST(LinkThisDevice, AScreenClosedWhileItReadsTheKeyIsNotReachedAfter) {
    auto keyBackend = std::make_shared<test::FakeEncryptionBackend>();
    const auto account = test::makeAccount(keyBackend, QStringLiteral("11111111-1111-4111-8111-111111111111"));
    HeldSecureStore store(&account->store);
    auto keys = std::make_shared<chat::EncryptionService>(keyBackend, &store);
    chat::DeviceProvisioningService service(chat::DeviceProvisioningService::Environment{});
    LinkingHost host;
    host.service = [&]() -> chat::DeviceProvisioningService& { return service; };
    host.encryption = [keys] { return keys; };
    auto screen = std::make_unique<LinkThisDeviceScreen>(host, account->id, std::function<void()>{});
    core::start(screen->start(), QStringLiteral("link this device"));
    ASSERT_TRUE(test::waitUntil([&] { return !store.held.empty(); })) << "the key is read";
    screen.reset();
    for (auto gates = std::exchange(store.held, {}); const auto& gate : gates) gate->complete();
    for (int i = 0; i < 50 && !store.held.empty(); ++i) {
        for (auto gates = std::exchange(store.held, {}); const auto& gate : gates) gate->complete();
        test::waitForEvents(1);
    }
    test::waitForEvents(20);
}

TEST(QrCode, WhatIsDrawnIsReadBack) {
    const QString uri = "velm://link?u=6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b&d=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d&k=" +
                        QString(87, 'A') + "&r=K7M2XQ9P";
    const auto matrix = qr_code::encode(uri);
    ASSERT_TRUE(matrix);
    EXPECT_GE(matrix->size, 21);
    EXPECT_EQ(qr_code::read(qr_code::render(*matrix, 6)), uri);
    QImage blank(200, 200, QImage::Format_Grayscale8);
    blank.fill(255);
    EXPECT_FALSE(qr_code::read(blank));
    EXPECT_FALSE(qr_code::read(QImage()));
}

// account_devices of one account, scripted.
class ScriptedRegistry final : public chat::DeviceRegistryBackend {
public:
    QJsonArray rows;
    bool failList = false;
    bool refuseRevoke = false;
    std::optional<QString> signedInUserId() const override { return QStringLiteral("me"); }
    QCoro::Task<chat::QueryResult<bool>> insertDevice(QJsonObject) override { co_return chat::QueryResult<bool>::succeeded(true); }
    QCoro::Task<chat::QueryResult<QJsonArray>> refreshDevice(QString, QString, QJsonObject) override {
        co_return chat::QueryResult<QJsonArray>::succeeded({});
    }
    QCoro::Task<chat::QueryResult<bool>> recordHeartbeat(QString, QString, QString) override {
        co_return chat::QueryResult<bool>::succeeded(true);
    }
    QCoro::Task<chat::QueryResult<QJsonArray>> listDevices(QString) override {
        if (failList) co_return chat::QueryResult<QJsonArray>::failed("SocketFailure: down");
        co_return chat::QueryResult<QJsonArray>::succeeded(rows);
    }
    QCoro::Task<chat::QueryResult<QJsonArray>> fetchRevocation(QString, QString) override {
        co_return chat::QueryResult<QJsonArray>::succeeded({});
    }
    QCoro::Task<chat::QueryResult<bool>> revokeDevice(QString id) override {
        if (refuseRevoke) co_return chat::QueryResult<bool>::failed("PostgrestError: the last device");
        for (int i = 0; i < rows.size(); ++i) {
            if (rows[i].toObject()["device_id"] == id) rows.removeAt(i);
        }
        co_return chat::QueryResult<bool>::succeeded(true);
    }
    static QJsonObject device(const QString& id, const QString& seen, const QString& name = {}) {
        QJsonObject row{{"device_id", id},      {"user_id", "me"},     {"platform", "windows"},
                        {"linked_at", seen},    {"last_seen_at", seen}, {"origin", "link"}};
        if (!name.isEmpty()) row["display_name"] = name;
        return row;
    }
};

class LinkedDevicesTest : public ::testing::Test {
protected:
    LinkedDevicesTest() {
        runTask(keys.write("device_key_id_me", "this-one"));
        registryBackend->rows = {ScriptedRegistry::device("older-one", "2026-01-01T10:00:00Z"),
                                 ScriptedRegistry::device("this-one", "2025-01-01T10:00:00Z"),
                                 ScriptedRegistry::device("newer-one", "2026-02-01T10:00:00Z")};
    }
    std::unique_ptr<LinkedDevicesScreen> open() {
        LinkedDevicesScreen::Host host;
        host.registry = [this] { return &registry; };
        host.currentUserId = [] { return std::optional<QString>("me"); };
        host.dialogs = [this]() -> DialogService& { return dialogs; };
        host.snackBars = [this]() -> SnackBarHost& { return snackBars; };
        host.openLinker = [](QString) -> QCoro::Task<bool> { co_return true; };
        host.lifecycle = &lifecycle;
        auto screen = std::make_unique<LinkedDevicesScreen>(std::move(host));
        runTask(screen->load(false));
        return screen;
    }
    static QStringList ids(const LinkedDevicesScreen& screen) {
        QStringList out;
        for (const auto& row : screen.rows()) out << row.toMap()["id"].toString();
        return out;
    }

    test::FakeClockScope time;
    platform::InMemorySecureStore keys;
    std::shared_ptr<ScriptedRegistry> registryBackend = std::make_shared<ScriptedRegistry>();
    chat::DeviceRegistryService registry{registryBackend, &keys};
    Navigator navigator;
    DialogService dialogs{navigator};
    SnackBarHost snackBars;
    WindowLifecycle lifecycle;
};

TEST_F(LinkedDevicesTest, ListsThisDeviceFirstAndRemovesAnotherAfterAYes) {
    auto screen = open();
    ASSERT_EQ(ids(*screen), (QStringList{"this-one", "newer-one", "older-one"}));
    EXPECT_EQ(screen->rows()[0].toMap()["seen"], "Active now — you are using it");
    // The same name on the same platform: each shows its code.
    EXPECT_EQ(screen->rows()[1].toMap()["code"], "Device code newer-");
    EXPECT_FALSE(screen->atLimit());

    dialogs.setScript([](const DialogRequest&) { return std::nullopt; });  // dismissed
    runTask(screen->removeDevice("older-one"));
    EXPECT_EQ(ids(*screen).size(), 3);
    dialogs.setScript([](const DialogRequest&) { return std::optional<QString>("Remove"); });
    runTask(screen->removeDevice("older-one"));
    EXPECT_EQ(ids(*screen), (QStringList{"this-one", "newer-one"}));
    EXPECT_EQ(dialogs.asked().back().title, "Remove Windows PC?");
    EXPECT_EQ(snackBars.shown().last(), "Windows PC was removed.");

    registryBackend->refuseRevoke = true;
    runTask(screen->removeDevice("newer-one"));
    EXPECT_EQ(ids(*screen).size(), 2);
    EXPECT_TRUE(snackBars.shown().last().startsWith("Could not remove Windows PC."));
}

TEST_F(LinkedDevicesTest, FourDevicesReachTheLimitAndAFailedRefreshKeepsTheList) {
    registryBackend->rows.append(ScriptedRegistry::device("fourth", "2026-03-01T10:00:00Z", "Laptop"));
    auto screen = open();
    EXPECT_TRUE(screen->atLimit());
    registryBackend->failList = true;
    runTask(screen->load(false));
    EXPECT_TRUE(screen->hasList());
    EXPECT_TRUE(screen->stale());
    registryBackend->failList = false;
    runTask(screen->load(true));
    EXPECT_FALSE(screen->stale());
}

TEST_F(LinkedDevicesTest, ReturningToTheForegroundRefreshesTheListWithoutASpinner) {
    auto screen = open();
    int spinners = 0;
    QObject::connect(screen.get(), &LinkedDevicesScreen::changed, [&] { spinners += screen->loading() ? 1 : 0; });
    registryBackend->rows.append(ScriptedRegistry::device("fourth", "2026-03-01T10:00:00Z", "Laptop"));
    // Losing the focus or going to the background reads nothing.
    lifecycle.update(QWindow::Windowed, false);
    lifecycle.update(QWindow::Minimized, false);
    test::drainEvents();
    EXPECT_EQ(ids(*screen).size(), 3);
    lifecycle.update(QWindow::Windowed, true);
    test::drainEvents();
    EXPECT_EQ(ids(*screen).size(), 4);
    EXPECT_TRUE(screen->hasList());
    EXPECT_EQ(spinners, 0);
    // A screen gone before the window returns hears nothing.
    screen.reset();
    lifecycle.update(QWindow::Minimized, false);
    lifecycle.update(QWindow::Windowed, true);
    test::drainEvents();
}

TEST_F(LinkedDevicesTest, AFailedFirstLoadShowsTheErrorPage) {
    registryBackend->failList = true;
    auto screen = open();
    EXPECT_FALSE(screen->hasList());
    EXPECT_FALSE(screen->fatalError().isEmpty());
    EXPECT_FALSE(screen->signedOut());
}

}  // namespace
