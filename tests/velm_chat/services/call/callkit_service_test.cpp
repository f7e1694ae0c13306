#include "velm_chat/services/call/callkit_service.h"

#include "velm_chat/services/call/callkit_avatar.h"

#include "tests/support/file_mode.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "platform/app_folders.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "tests/velm_chat/services/call/fake_native_call_screen.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using platform::NativeCallScreenEvent;
using velm::test::FakeNativeCallScreen;

namespace {

struct CallKitFixture : ::testing::Test {
    CallKitFixture() {
        QObject::connect(&bridge, &CallKitService::events, [this](const CallKitEvent& e) { events << e; });
        bridge.start();
    }
    test::TempDir dir;
    test::LogCapture logs;
    FakeNativeCallScreen screen;
    CallKitService bridge{&screen};
    QList<CallKitEvent> events;
};

using CallKitBridge = CallKitFixture;

TEST_F(CallKitBridge, RawEventsBecomeCallKitEventsWithTheirCallId) {
    struct Case {
        NativeCallScreenEvent raw;
        QVariantMap body;
        std::optional<CallKitEventType> expected;
        std::optional<QString> callId;
    };
    const std::vector<Case> cases{
        {NativeCallScreenEvent::accepted, {{"id", "c1"}}, CallKitEventType::accepted, "c1"},
        {NativeCallScreenEvent::declined, {{"id", "c1"}}, CallKitEventType::declined, "c1"},
        {NativeCallScreenEvent::ended, {{"id", "c1"}}, CallKitEventType::ended, "c1"},
        {NativeCallScreenEvent::timeout, {{"id", 42}}, CallKitEventType::timeout, "42"},  // a number as text
        {NativeCallScreenEvent::callbackTapped, {{"id", "c1"}}, CallKitEventType::callbackTapped, "c1"},
        {NativeCallScreenEvent::toggleMute, {{"id", "c1"}, {"isMuted", true}}, CallKitEventType::toggleMute, "c1"},
        {NativeCallScreenEvent::incoming, {}, CallKitEventType::incoming, std::nullopt},
        {NativeCallScreenEvent::audioSessionToggled, {{"isActivate", true}}, CallKitEventType::audioSessionActivated,
         std::nullopt},
        {NativeCallScreenEvent::audioSessionToggled, {{"isActivate", false}}, std::nullopt, std::nullopt},
        {NativeCallScreenEvent::voipTokenUpdated, {}, std::nullopt, std::nullopt},
        {NativeCallScreenEvent::voipTokenUpdated, {{"deviceTokenVoIP", ""}}, std::nullopt, std::nullopt},
        {NativeCallScreenEvent::started, {{"id", "c1"}}, std::nullopt, std::nullopt},
        {NativeCallScreenEvent::other, {{"id", "c1"}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        events.clear();
        screen.raise(c.raw, c.body);
        if (!c.expected) {
            EXPECT_TRUE(events.isEmpty()) << c.body.keys().join(",").toStdString();
            continue;
        }
        ASSERT_EQ(events.size(), 1);
        EXPECT_EQ(events[0].type, *c.expected);
        EXPECT_EQ(events[0].callId, c.callId);
        EXPECT_EQ(events[0].body, c.body);
    }
    events.clear();
    screen.raise(NativeCallScreenEvent::voipTokenUpdated, QVariantMap{{"deviceTokenVoIP", "tok-123"}});
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].type, CallKitEventType::voipTokenUpdated);
    EXPECT_FALSE(events[0].callId);
    EXPECT_EQ(events[0].body, (QVariantMap{{"token", "tok-123"}}));
}

TEST_F(CallKitBridge, RawBodiesAreLoggedWithoutNamesOrTokens) {
    screen.raise(NativeCallScreenEvent::voipTokenUpdated, QVariantMap{{"deviceTokenVoIP", "secret-voip-token"}});
    screen.raise(NativeCallScreenEvent::incoming,
                 QVariantMap{{"id", "c9"}, {"nameCaller", "Robin Secret"}, {"avatar", "https://x/a.png"}});
    EXPECT_FALSE(logs.contains("secret-voip-token"));
    EXPECT_FALSE(logs.contains("Robin Secret"));
    EXPECT_FALSE(logs.contains("https://x/a.png"));
    EXPECT_TRUE(logs.contains("CALLKIT: raw event incoming body={avatar: <15 chars>, id: c9, nameCaller: <12 chars>}"));
}

TEST_F(CallKitBridge, OnTheDesktopEveryCommandFailsQuietly) {
    screen.failing = true;
    bridge.showIncoming(QString("https://x/a.png"), "c1", "u1", "Robin");
    bridge.startOutgoing("c2", "Sam");
    bridge.setConnected("c2");
    bridge.endCall("c2");
    EXPECT_FALSE(bridge.activeCallById("c2"));
    EXPECT_TRUE(logs.contains("CALLKIT: showIncoming failed: no native call screen on this desktop"));
    EXPECT_TRUE(logs.contains("CALLKIT: startOutgoing failed:"));
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(CallKitBridge, ShowsTheIncomingScreenAndFindsItsActiveCall) {
    bridge.showIncoming(QString("https://x/a.png"), "c1", "u1", "Robin");
    ASSERT_EQ(screen.shown.size(), 1);
    const QVariantMap& p = screen.shown[0];
    EXPECT_EQ(p["id"], "c1");
    EXPECT_EQ(p["nameCaller"], "Robin");
    EXPECT_EQ(p["handle"], "Robin");
    EXPECT_EQ(p["appName"], "Velm");
    EXPECT_EQ(p["avatar"], "https://x/a.png");
    EXPECT_EQ(p["duration"], 30000);
    EXPECT_EQ(p["normalHandle"], 1);
    EXPECT_EQ(p["android"].toMap()["incomingCallNotificationChannelName"], "Incoming Call");
    EXPECT_FALSE(CallKitService::incomingParams("c1", "Robin", std::nullopt, false).contains("normalHandle"));

    screen.calls = QVariantList{QString("junk"), QVariantMap{{"id", "c0"}}, QVariantMap{{"id", "c1"}, {"isAccepted", true}}};
    const auto active = bridge.activeCallById("c1");
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->value("isAccepted").toBool());
    EXPECT_FALSE(bridge.activeCallById("c7"));
    screen.calls = QVariantList{};
    EXPECT_FALSE(bridge.activeCallById("c1"));
}

TEST(CallKitAvatar, TheInitialIsTheFirstCodePointUpperCased) {
    const std::vector<std::pair<QString, QString>> cases{
        {"   ", "?"},
        {"", "?"},
        {"  robin", "R"},
        {QString::fromUtf8("\xF0\x90\x90\xA8x"), QString::fromUtf8("\xF0\x90\x90\x80")},  // Deseret small → capital
        {QString::fromUtf8("\xF0\x9F\x98\x80 smile"), QString::fromUtf8("\xF0\x9F\x98\x80")},
    };
    for (const auto& [name, initial] : cases) EXPECT_EQ(callkit_avatar::initialFor(name), initial) << name.toStdString();
}

TEST(CallKitAvatar, AFileNameFromAHostileNameStaysInTheAvatarFolder) {
    test::TempDir dir;
    const test::SignedInScope signedIn;
    test::LogCapture logs;
    const QString folder = callkit_avatar::avatarDir();
    for (const QString& name : {QString("/etc"), QString(".."), QString("\\x"), QString(QChar(0)) + "a"}) {
        const QString initial = callkit_avatar::initialFor(name);
        const QString file = callkit_avatar::fileNameFor(7, initial);
        EXPECT_TRUE(file.startsWith("avatar_7_")) << file.toStdString();
        EXPECT_TRUE(QRegularExpression("^avatar_7_[0-9a-f]+\\.png$").match(file).hasMatch()) << file.toStdString();
        EXPECT_EQ(QFileInfo(QDir(folder).filePath(file)).absolutePath(), QFileInfo(folder).absoluteFilePath());
    }
    EXPECT_EQ(callkit_avatar::fileNameFor(7, "/"), "avatar_7_2f.png");
}

TEST(CallKitAvatar, TheSameCallerAndInitialReuseOneFile) {
    test::TempDir dir;
    const test::SignedInScope signedIn;
    test::LogCapture logs;
    const quint32 hash = callkit_avatar::seedHash("user-1");
    EXPECT_EQ(hash, callkit_avatar::seedHash("user-1"));
    EXPECT_LE(hash, 0x7fffffffu);
    const QString cached = QDir(callkit_avatar::avatarDir()).filePath(callkit_avatar::fileNameFor(hash, "R"));
    {
        QFile f(cached);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("png");
    }
    EXPECT_EQ(callkit_avatar::generateLetterAvatar("robin", "user-1"), cached);
    EXPECT_EQ(callkit_avatar::generateLetterAvatar("Rob", "user-1"), cached);
    // Drawing text needs a GUI application, which this test program has not: no file.
    EXPECT_FALSE(callkit_avatar::generateLetterAvatar("Sam", "user-1"));
    EXPECT_TRUE(logs.contains("CALLKIT_AVATAR: render failed:"));
    const auto colors = callkit_avatar::colorsFor(0);
    EXPECT_EQ(colors.background, QColor("#E8D5C0"));
    EXPECT_EQ(callkit_avatar::colorsFor(25 + 24).letter, QColor("#9A3412"));
}

// The fault: every account's callers were drawn into one folder of the temporary root, which
// no sign-out emptied, so the next account found the last one's callers' names there.
TEST(CallKitAvatar, TheCallersPicturesLieInTheAccountsTemporaryFolderAndGoAtSignOut) {
    test::TempDir dir;
    test::LogCapture logs;
    const QString root = platform::AppFolders::instance().temporary();
    const QString shared = root + "/callkit_avatars";
    QDir().mkpath(shared);
    QString ofA;
    {
        const test::SignedInScope signedIn(test::kOwnerA);
        ofA = callkit_avatar::avatarDir();
        EXPECT_EQ(ofA, root + "/" + test::kOwnerA + "/callkit_avatars");
        EXPECT_EQ(test::fileMode(ofA), mode_t(0700));
        EXPECT_FALSE(QFileInfo::exists(shared)) << "the folder every account shared is gone";
    }
    {
        const test::SignedInScope signedIn(test::kOwnerB);
        EXPECT_EQ(callkit_avatar::avatarDir(), root + "/" + test::kOwnerB + "/callkit_avatars");
    }
    EXPECT_THROW(callkit_avatar::avatarDir(), NoChatSession) << "with nobody signed in nothing is drawn";
    EXPECT_FALSE(callkit_avatar::generateLetterAvatar("Robin", "user-1"));
    test::runTask(MediaPathResolver::initialize());
    MediaPathResolver::emptyAccountTemporaryFolder(AccountId(test::kOwnerA));
    EXPECT_FALSE(QFileInfo::exists(ofA)) << "the sign-out empties the account's temporary folder";
}

}  // namespace
