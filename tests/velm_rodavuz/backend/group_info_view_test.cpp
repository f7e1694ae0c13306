// The group details screen drawn over a real account of the local backend: an admin's view
// of a group with three members and a pending invitation, in both themes, without a single
// warning. With VELM_SCREENSHOT_DIR set it writes group-info-light.png and -dark.png
// (scripts/screenshots-group-info runs it under Xvfb).
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/backend/signed_in_account.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/screens/group_info/group_info_backend.h"
#include "velm_rodavuz/screens/group_info/group_info_screen.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendUser;
using test::runTask;
using test::waitUntil;

// Named, so its helpers do not meet another test's in a unity batch.
namespace group_info_view_test {

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

TEST(GroupInfoView, AnAdminSeesTheMembersRolesAndInvitationsInBothThemes) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    // Signing up takes just a prefix, so the readable name is written to the profile afterwards,
    // with the user's own token.
    auto person = [&](const char* prefix, const char* name) {
        const BackendUser user = backend.signUp(prefix);
        backend.send("PATCH", "/rest/v1/profiles?id=eq." + user.id, json({{"display_name", name}}), {}, user.accessToken);
        return user;
    };
    // The four fill the roles the screen has to draw: Ann is the admin, Bo and Cyd become members,
    // and Dee is only invited.
    const BackendUser ann = person("GvAnn", "Ann Berg"), bo = person("GvBo", "Bo Lind"), cyd = person("GvCyd", "Cyd Moss"),
                      dee = person("GvDee", "Dee Park");
    // Any 2xx answer passes, so 200 and 204 both do. The call's name is in the failure text
    // because several different calls go through here.
    auto rpc = [&](const BackendUser& as, const char* name, const QJsonObject& args) {
        const auto answer = backend.send("POST", QStringLiteral("/rest/v1/rpc/") + name, json(args), {}, as.accessToken);
        EXPECT_EQ(answer.status / 100, 2) << name << " " << answer.body.toStdString();
    };
    const auto created = backend.send("POST", "/rest/v1/conversations", json({{"is_group", true}, {"name", "Chess club"}}),
                                      {{"Prefer", "return=representation"}}, ann.accessToken);
    ASSERT_EQ(created.status, 201) << created.body.toStdString();
    const QString group = created.json.toArray().first()["id"].toString();
    backend.send("POST", "/rest/v1/participants", json({{"conversation_id", group}, {"user_id", ann.id}, {"role", "admin"}}),
                 {}, ann.accessToken);
    // Each acceptance follows its own invitation and is sent with that member's token.
    for (const BackendUser* m : {&bo, &cyd}) {
        rpc(ann, "invite_to_group", {{"p_conversation_id", group}, {"p_invitee", m->id}});
        rpc(*m, "accept_group_invite", {{"p_conversation_id", group}});
    }
    // Dee never accepts, which leaves one pending invitation beside three members. The wait
    // further down looks for exactly these numbers.
    rpc(ann, "invite_to_group", {{"p_conversation_id", group}, {"p_invitee", dee.id}});

    test::SignedInAccount session(backend, ann, false);
    // The local database learns who the current user is before the group's chat is created for
    // that user, and both are in place before a screen opens.
    chat::DatabaseService::instance().initializeCurrentUser("Ann Berg", std::nullopt, ann.id, ann.username);
    runTask(chat::DatabaseService::instance().getOrCreateChatForConversation(group, ann.id));

    // Installed after the setup, so that only warnings from building and drawing the screens are
    // collected.
    test::QtWarningCapture warnings;
    warnings.install();
    // Unset, the variable gives an empty string: the pictures are still drawn and checked, but
    // none is written.
    const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    // Each theme gets a new screen, engine and window. Leaving the round destroys them in reverse
    // order, so the view and window go before the colours and the screen model they show.
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        app::Navigator navigator;
        app::DialogService dialogs(navigator);
        app::SnackBarHost snacks;
        // The source returns a null message service, as this test only looks at the group and
        // sends nothing.
        app::GroupInfoScreen screen(app::chatGroupInfoBackend([] { return std::shared_ptr<chat::MessageService>(); }),
                                    {[&]() -> app::Navigator& { return navigator; },
                                     [&]() -> app::SnackBarHost& { return snacks; },
                                     [&]() -> app::DialogService& { return dialogs; },
                                     {},
                                     {}},
                                    group, QStringLiteral("Chess club"));
        screen.start();
        // Members and invitations load after start() has returned, so both counts must be right
        // before anything is drawn. The failure text shows how far the loading got.
        ASSERT_TRUE(waitUntil([&] { return screen.allRows().size() == 3 && screen.pendingInvites().size() == 1; }, 15000))
            << screen.allRows().size() << " members, " << screen.pendingInvites().size() << " invitations";
        EXPECT_TRUE(screen.isAdmin());
        EXPECT_EQ(screen.shownName(), "Chess club");

        app::ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        // Screen and colours are handed over as plain pointers, so both have to outlive the view.
        // Being declared earlier in the round ensures that.
        auto view = test::showThemedScreen(
            engine, window, test::themedScreenFrame("GroupInfoScreen", "model"),
            {{"model", QVariant::fromValue<QObject*>(&screen)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
            QSize(460, 820));
        ASSERT_TRUE(view);
        // A condition that is never true makes this a fixed wait of 600 ms.
        waitUntil([] { return false; }, 600);  // the avatars and the list settle
        // Each grab renders the window. The first three images are thrown away and the fourth is
        // the one checked and saved.
        for (int frame = 0; frame < 3; ++frame) window.grabWindow();
        const QImage image = window.grabWindow();
        ASSERT_FALSE(image.isNull());
        if (!out.isEmpty()) {
            // Creates missing parent folders too, and succeeds if the folder already exists.
            QDir().mkpath(out);
            EXPECT_TRUE(image.save(QDir(out).filePath(dark ? "group-info-dark.png" : "group-info-light.png")));
        }
    }
    // Checked once after both rounds, so the list covers the light and the dark screen, and its
    // lines are printed on failure.
    EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join("\n").toStdString();
    warnings.restore();
}

}  // namespace group_info_view_test
