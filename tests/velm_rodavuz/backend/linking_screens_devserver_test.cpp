// Both sides of device linking drawn over two devices of one account on the local backend:
// the new device's QR code is read back from its own drawn window by the existing device
// (the light pass) or its typed code is entered there (the dark pass); both show the same
// number; the new device ends holding the account key; the linked devices list shows the
// devices and removes one. With VELM_SCREENSHOT_DIR set it writes every step in the light
// and the dark theme (scripts/screenshots-linking runs it under Xvfb).
#include "tests/backend/chat/link_device.h"
#include "tests/support/event_wait.h"
#include "core/completer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/support/task_runner.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/models/linked_device.h"
#include "velm_chat/services/identity/device_registry_backend.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_rodavuz/screens/linking/link_device_scan_screen.h"
#include "velm_rodavuz/screens/linking/link_this_device_screen.h"
#include "velm_rodavuz/screens/linking/linked_devices_screen.h"
#include "velm_rodavuz/screens/linking/linking_texts.h"
#include "velm_rodavuz/services/app_lifecycle.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/qr_code.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

using namespace velm;
using test::LinkDevice;
using test::runTask;
using test::waitUntil;

namespace {

constexpr int kLinkMs = 30000;

// A screen's QML in a window of its own, in the theme asked for.
class ShownScreen {
public:
    ShownScreen(const QString& file, QObject* model, app::ThemeColors& colors) {
        QQmlComponent component(&engine_);
        component.setData(QStringLiteral("import QtQuick\nimport QtQuick.Controls.Material\n"
                                         "Item {\n required property QtObject model\n required property QtObject colors\n"
                                         " Material.theme: colors.dark ? Material.Dark : Material.Light\n"
                                         " %1 { anchors.fill: parent; model: parent.model; colors: parent.colors }\n}\n")
                              .arg(file)
                              .toUtf8(),
                          QUrl(QStringLiteral("qrc:/velm/qml/linking/ShotHost.qml")));
        view_.reset(component.createWithInitialProperties(
            {{"model", QVariant::fromValue(model)}, {"colors", QVariant::fromValue<QObject*>(&colors)}}));
        EXPECT_TRUE(view_) << component.errorString().toStdString();
        if (!view_) return;
        auto* item = qobject_cast<QQuickItem*>(view_.get());
        item->setParentItem(window_.contentItem());
        window_.resize(480, 800);
        item->setSize(QSizeF(480, 800));
        window_.show();
    }
    QImage grab() {
        settle(400);
        return window_.grabWindow();
    }
    static void settle(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) test::waitForEvents(20);
    }

private:
    QQmlEngine engine_;
    QQuickWindow window_;
    std::unique_ptr<QObject> view_;
};

class LinkingScreensOnDevserver : public ::testing::Test {
protected:
    LinkingScreensOnDevserver() {
        qtWarnings.install();
        qtWarnings.clear();
    }
    ~LinkingScreensOnDevserver() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        qtWarnings.restore();
    }
    app::LinkingHost hostOf(LinkDevice& device) {
        app::LinkingHost host;
        host.lifecycle = &lifecycle;
        host.service = [&device]() -> chat::DeviceProvisioningService& { return *device.linking; };
        host.encryption = [&device] { return device.encryption(); };
        host.registry = [&device] { return device.registry.get(); };
        host.reachable = [] { return true; };
        return host;
    }
    void shot(ShownScreen& screen, const QString& name, bool dark) {
        const QImage image = screen.grab();
        const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
        if (out.isEmpty()) return;
        QDir().mkpath(out);
        EXPECT_TRUE(image.save(QDir(out).filePath(name + (dark ? "-dark.png" : "-light.png"))));
    }
    QString thisDeviceId(LinkDevice& device) {
        return runTask(device.encryption()->readDeviceKeyId(device.user.id)).value_or(QString());
    }

    test::PreferencesScope prefs;
    test::BackendClient backend;
    app::Navigator navigator;
    app::SnackBarHost snacks;
    app::DialogService dialogs{navigator};
    test::QtWarningCapture qtWarnings;
    app::WindowLifecycle lifecycle;
};

TEST_F(LinkingScreensOnDevserver, BothSidesLinkByQrAndByTypedCodeAndTheListRemovesADevice) {
    const auto account = backend.signUp("Linking");
    LinkDevice existing(backend, account);
    ASSERT_EQ(runTask(existing.encryption()->resolveIdentityState(account.id)), chat::IdentityState::virginAccount);
    ASSERT_TRUE(runTask(existing.registry->ensureRegistered(thisDeviceId(existing), "windows", account.id)));
    const auto published =
        backend.send("GET", "/rest/v1/user_public_keys?select=public_key&is_active=eq.true&user_id=eq." + account.id, {},
                     {}, account.accessToken)
            .json.toArray()
            .at(0)["public_key"]
            .toString();
    QStringList linkedIds;

    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark, typed code" : "light, QR code");
        app::ThemeColors colors;
        colors.setDark(dark);
        LinkDevice fresh(backend, account);

        app::LinkThisDeviceScreen newSide(hostOf(fresh), account.id, {});
        ShownScreen newView(QStringLiteral("LinkThisDeviceScreen"), &newSide, colors);
        core::start(newSide.start(), QStringLiteral("new side"));
        ASSERT_TRUE(waitUntil([&] { return newSide.stageValue() == app::LinkThisDeviceScreen::Stage::showingCode; }, kLinkMs));
        EXPECT_EQ(newSide.code().size(), 8);
        // Coming back to the window brings the countdown up to date on the same offer.
        const QString offered = newSide.code();
        lifecycle.update(QWindow::Minimized, false);
        lifecycle.update(QWindow::Windowed, true);
        EXPECT_EQ(newSide.stageValue(), app::LinkThisDeviceScreen::Stage::showingCode);
        EXPECT_EQ(newSide.code(), offered);
        EXPECT_NE(newSide.remaining(), app::linking_texts::mmss(0));
        const QImage codeShot = newView.grab();
        shot(newView, QStringLiteral("link-this-device-code"), dark);

        bool closedLinked = false;
        app::LinkDeviceScanScreen oldSide(hostOf(existing), account.id, [&](bool linked) { closedLinked = linked; });
        ShownScreen oldView(QStringLiteral("LinkDeviceScanScreen"), &oldSide, colors);
        shot(oldView, QStringLiteral("link-scan-start"), dark);

        if (!dark) {
            // The existing device reads the QR code from the new device's drawn screen.
            const auto read = app::qr_code::read(codeShot);
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, newSide.uri());
            core::start(oldSide.handleCode(*read, true), QStringLiteral("old side"));
        } else {
            oldSide.openTypedCodeSheet();
            oldSide.setTypedCode(newSide.code().left(4).toLower() + "-" + newSide.code().mid(4).toLower());
            EXPECT_TRUE(oldSide.typedCodeValid());
            shot(oldView, QStringLiteral("link-typed-code-sheet"), dark);
            oldSide.submitTypedCode();
            ASSERT_TRUE(waitUntil([&] { return oldSide.stageValue() == app::LinkDeviceScanScreen::Stage::confirm; }, kLinkMs));
            ASSERT_TRUE(waitUntil([&] { return newSide.stageValue() == app::LinkThisDeviceScreen::Stage::confirming &&
                                               !newSide.confirmation().isEmpty(); },
                                  kLinkMs));
            EXPECT_EQ(oldSide.confirmation(), newSide.confirmation());
            EXPECT_EQ(oldSide.confirmation().size(), 7);  // "123 456"
            shot(oldView, QStringLiteral("link-scan-number"), dark);
            shot(newView, QStringLiteral("link-this-device-number"), dark);
            oldSide.confirmMatch();
        }
        ASSERT_TRUE(waitUntil([&] { return newSide.stageValue() == app::LinkThisDeviceScreen::Stage::linked; }, kLinkMs))
            << newSide.stage().toStdString() << " " << newSide.failureMessage().toStdString();
        ASSERT_TRUE(waitUntil([&] { return oldSide.stageValue() == app::LinkDeviceScanScreen::Stage::linked; }, kLinkMs))
            << oldSide.stage().toStdString() << " " << oldSide.failedMessage().toStdString();
        EXPECT_TRUE(newSide.registered());
        shot(newView, QStringLiteral("link-this-device-linked"), dark);
        shot(oldView, QStringLiteral("link-scan-added"), dark);
        oldSide.done();
        EXPECT_TRUE(closedLinked);

        // G·d of the key the new device now holds is the published key.
        const QString scalar = runTask(fresh.encryption()->exportIdentityScalarBase64(account.id)).value_or("");
        const auto point = chat::crypto::p256::publicPointOf(*chat::crypto::SecureBytes::fromBase64(scalar));
        ASSERT_TRUE(point);
        EXPECT_EQ(point->toBase64(), published);
        linkedIds << thisDeviceId(fresh);
    }

    // The list on the existing device: itself first, both linked devices, one removed.
    app::ThemeColors colors;
    for (const bool dark : {false, true}) {
        colors.setDark(dark);
        app::LinkedDevicesScreen::Host host;
        host.registry = [&existing] { return existing.registry.get(); };
        host.currentUserId = [&account] { return std::optional<QString>(account.id); };
        host.dialogs = [this]() -> app::DialogService& { return dialogs; };
        host.snackBars = [this]() -> app::SnackBarHost& { return snacks; };
        host.openLinker = [](QString) -> QCoro::Task<bool> { co_return false; };
        app::LinkedDevicesScreen list(std::move(host));
        ShownScreen view(QStringLiteral("LinkedDevicesScreen"), &list, colors);
        runTask(list.load(false));
        const QVariantList rows = list.rows();
        ASSERT_EQ(rows.size(), dark ? 2 : 3);
        EXPECT_TRUE(rows[0].toMap()["thisDevice"].toBool());
        shot(view, QStringLiteral("linked-devices"), dark);
        if (!dark) {
            dialogs.setScript([](const app::DialogRequest&) { return std::optional<QString>("Remove"); });
            runTask(list.removeDevice(linkedIds.first()));
            runTask(list.load(true));
            EXPECT_EQ(list.rows().size(), 2);
            shot(view, QStringLiteral("linked-devices-removed"), dark);
        }
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The existing device's window went away while its number was up and came back after the
// code had run out: it says so at once and sends nothing, before the next second's tick.
TEST_F(LinkingScreensOnDevserver, TheScanScreenBackInTheForegroundAfterItsCodeRanOutSendsNothing) {
    const auto account = backend.signUp("LinkingAway");
    LinkDevice existing(backend, account);
    ASSERT_EQ(runTask(existing.encryption()->resolveIdentityState(account.id)), chat::IdentityState::virginAccount);
    LinkDevice fresh(backend, account);
    app::LinkingHost newHost = hostOf(fresh);
    newHost.lifecycle = nullptr;  // only the existing device's window goes away
    app::LinkThisDeviceScreen newSide(newHost, account.id, {});
    core::start(newSide.start(), QStringLiteral("new side"));
    ASSERT_TRUE(waitUntil([&] { return newSide.stageValue() == app::LinkThisDeviceScreen::Stage::showingCode; }, kLinkMs));

    app::LinkDeviceScanScreen oldSide(hostOf(existing), account.id, {});
    oldSide.openTypedCodeSheet();
    oldSide.setTypedCode(newSide.code());
    oldSide.submitTypedCode();
    ASSERT_TRUE(waitUntil([&] { return oldSide.stageValue() == app::LinkDeviceScanScreen::Stage::confirm; }, kLinkMs))
        << oldSide.stage().toStdString() << " " << oldSide.failedMessage().toStdString();

    // Losing the focus and going away check nothing; the code runs out meanwhile, with no
    // tick in between (the machine slept): the fake clock stands still but for that jump.
    lifecycle.update(QWindow::Windowed, false);
    lifecycle.update(QWindow::Minimized, false);
    auto time = std::make_unique<test::FakeClockScope>();
    time->clock.setNowMicros(core::SystemClock().nowMicros() + (app::LinkDeviceScanScreen::kWindowMs + 1000) * 1000);
    EXPECT_EQ(oldSide.stageValue(), app::LinkDeviceScanScreen::Stage::confirm);
    lifecycle.update(QWindow::Windowed, true);
    EXPECT_EQ(oldSide.stageValue(), app::LinkDeviceScanScreen::Stage::failed);
    EXPECT_EQ(oldSide.failedTitle(), "That code expired");
    EXPECT_EQ(oldSide.failedMessage(), app::linking_texts::kExpired);
    EXPECT_EQ(oldSide.failedLabel(), "Enter a code again");
    time.reset();
    // "Yes, they match" now sends nothing: the run was ended and the new device holds no key.
    oldSide.confirmMatch();
    ASSERT_TRUE(waitUntil([&] { return existing.linking->phase() == chat::ProvisioningPhase::idle; }, kLinkMs));
    EXPECT_EQ(oldSide.stageValue(), app::LinkDeviceScanScreen::Stage::failed);
    ShownScreen::settle(3000);
    EXPECT_FALSE(runTask(fresh.encryption()->exportIdentityScalarBase64(account.id)));
}


// The registry as the existing device reads it, whose device list can be held until the
// test lets it answer.
class HeldListRegistry final : public chat::DeviceRegistryBackend {
public:
    explicit HeldListRegistry(std::shared_ptr<chat::DeviceRegistryBackend> real) : real_(std::move(real)) {}
    std::optional<QString> signedInUserId() const override { return real_->signedInUserId(); }
    QCoro::Task<chat::QueryResult<bool>> insertDevice(QJsonObject row) override { return real_->insertDevice(row); }
    QCoro::Task<chat::QueryResult<QJsonArray>> refreshDevice(QString id, QString user, QJsonObject change) override {
        return real_->refreshDevice(id, user, change);
    }
    QCoro::Task<chat::QueryResult<bool>> recordHeartbeat(QString id, QString user, QString at) override {
        return real_->recordHeartbeat(id, user, at);
    }
    QCoro::Task<chat::QueryResult<QJsonArray>> listDevices(QString user) override {
        if (auto wait = gate) {
            ++held;
            co_await wait->wait();
        }
        auto listing = real_->listDevices(user);
        auto answer = co_await std::move(listing);
        ++answered;
        co_return answer;
    }
    QCoro::Task<chat::QueryResult<QJsonArray>> fetchRevocation(QString id, QString user) override {
        return real_->fetchRevocation(id, user);
    }
    QCoro::Task<chat::QueryResult<bool>> revokeDevice(QString id) override { return real_->revokeDevice(id); }

    std::shared_ptr<core::Completer<void>> gate;  // when set, a list waits for it
    int held = 0;
    int answered = 0;  // lists the real registry answered

private:
    std::shared_ptr<chat::DeviceRegistryBackend> real_;
};

// The new device went away after the number was compared, so no acknowledgement comes and
// the existing device checks the registry ("Checking your other device..."). "Cancel" there
// closes the screen while the registry read is out; its late answer reads nothing of the
// freed screen and writes nothing.
TEST_F(LinkingScreensOnDevserver, CancelWhileTheRegistryIsCheckedLeavesTheLateAnswerNothingToTouch) {
    const auto account = backend.signUp("LinkingCancel");
    LinkDevice existing(backend, account);
    ASSERT_EQ(runTask(existing.encryption()->resolveIdentityState(account.id)), chat::IdentityState::virginAccount);
    // Listed, so the late answer has a row to compare with what the screen knew.
    ASSERT_TRUE(runTask(existing.registry->ensureRegistered(thisDeviceId(existing), "windows", account.id)));
    auto held = std::make_shared<HeldListRegistry>(
        std::make_shared<chat::SupabaseDeviceRegistryBackend>(existing.query, existing.source));
    chat::DeviceRegistryService registry(held, &existing.keys);
    LinkDevice fresh(backend, account);
    auto newSide = std::make_unique<app::LinkThisDeviceScreen>(hostOf(fresh), account.id, std::function<void()>{});
    core::start(newSide->start(), QStringLiteral("new side"));
    ASSERT_TRUE(waitUntil([&] { return newSide->stageValue() == app::LinkThisDeviceScreen::Stage::showingCode; }, kLinkMs));

    app::LinkingHost host = hostOf(existing);
    host.registry = [&registry] { return &registry; };
    bool closed = false;
    auto* oldSide = new app::LinkDeviceScanScreen(host, account.id, [&closed](bool) { closed = true; });
    oldSide->openTypedCodeSheet();
    oldSide->setTypedCode(newSide->code());
    oldSide->submitTypedCode();
    ASSERT_TRUE(waitUntil([&] { return oldSide->stageValue() == app::LinkDeviceScanScreen::Stage::confirm; }, kLinkMs))
        << oldSide->stage().toStdString() << " " << oldSide->failedMessage().toStdString();
    // A typed code names no device: the registry check finds the new one against the list
    // read at the number. The time jump below would otherwise overtake that read while it
    // is still out, and the check would give up at once.
    ASSERT_TRUE(waitUntil([&] { return held->answered > 0; }, kLinkMs));

    // The new device is gone before the key arrives: nothing acknowledges it.
    newSide.reset();
    fresh.linking.reset();
    test::LogCapture logs;
    auto time = std::make_unique<test::FakeClockScope>();
    time->clock.setNowMicros(core::SystemClock().nowMicros());
    // The log keeps the lines of earlier tests: wait for one more.
    const auto published = [&logs] { return logs.texts().filter(QStringLiteral("envelope published")).size(); };
    const qsizetype before = published();
    oldSide->confirmMatch();
    ASSERT_TRUE(waitUntil([&] { return published() > before; }, kLinkMs))
        << oldSide->stage().toStdString() << " " << oldSide->failedMessage().toStdString();
    held->gate = std::make_shared<core::Completer<void>>();
    time->clock.advance(chat::DeviceProvisioningService::kAckWindowMs + 1000);
    // Under load a wait may be armed only after that step: time goes on a second at a time.
    int polls = 0;
    const auto verifying = [&] {
        if (held->held > 0) return true;
        if (++polls % 50 == 0) time->clock.advance(1000);
        return false;
    };
    ASSERT_TRUE(waitUntil(verifying, kLinkMs))
        << oldSide->stage().toStdString() << " " << oldSide->failedTitle().toStdString() << " "
        << oldSide->failedMessage().toStdString();
    EXPECT_EQ(oldSide->stageValue(), app::LinkDeviceScanScreen::Stage::verifying);

    // "Cancel" closes the screen, as the navigator does: the screen is freed.
    oldSide->close();
    EXPECT_TRUE(closed);
    delete oldSide;
    held->gate->complete();
    held->gate.reset();
    ShownScreen::settle(1000);
    EXPECT_EQ(held->held, 1) << "the closed screen asks the registry no more";
}

}  // namespace
