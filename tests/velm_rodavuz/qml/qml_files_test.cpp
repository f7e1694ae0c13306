/*
 * Builds the application's QML views from real view models and checks how they load, look and
 * react. One fixture owns the view models as members, and propertiesFor picks from them the
 * initial properties that a given file needs. A test then makes a QML engine, mostly a window too,
 * creates the component with those properties, lets events run and inspects the item tree, the
 * view models or the captured Qt warnings. Some tests read the QML as text instead, or draw the
 * forward sheet through a helper struct with its own engine and window. Because the view models
 * live as long as the fixture while views come and go, a test that loops over files or themes has
 * to put shared state back or ask for the mode it needs.
 */
#include "platform/system_theme.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/support/event_wait.h"
#include "tests/velm_rodavuz/support/qml_rooms.h"
#include "tests/velm_rodavuz/support/read_qml_files.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "tests/support/preferences_scope.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_rodavuz/screens/calendar/calendar_screen.h"
#include "velm_rodavuz/screens/chat/image_editor_screen.h"
#include "velm_rodavuz/screens/chat/block_user_dialog.h"
#include "velm_rodavuz/screens/chat/report_dialog.h"
#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/screens/calls/active_call_screen.h"
#include "velm_rodavuz/screens/calls/calls_screen.h"
#include "velm_rodavuz/screens/contacts/contacts_view_model.h"
#include "velm_rodavuz/screens/new_chat/new_chat_view_model.h"
#include "velm_rodavuz/screens/group_edit/add_contact_to_group_sheet.h"
#include "velm_rodavuz/screens/group_edit/add_members_sheet.h"
#include "velm_rodavuz/screens/group_edit/group_edit_view_model.h"
#include "velm_rodavuz/screens/new_group/new_group_view_model.h"
#include "velm_rodavuz/screens/profile_setup/profile_setup_view_model.h"
#include "velm_rodavuz/screens/settings/profile_edit_screen.h"
#include "velm_rodavuz/screens/chat/bubbles/chat_preview.h"
#include "velm_rodavuz/screens/chat/bubbles/media_item_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/chat/camera_capture_screen.h"
#include "velm_rodavuz/screens/chat/gallery_media_preview.h"
#include "velm_rodavuz/screens/chat/send_previews.h"
#include "velm_rodavuz/shell/root_state.h"
#include "velm_rodavuz/screens/settings/auto_delete_rules_screen.h"
#include "velm_rodavuz/screens/settings/blocked_users_screen.h"
#include "velm_rodavuz/screens/settings/logs_screen.h"
#include "velm_rodavuz/screens/group_info/group_info_backend.h"
#include "velm_rodavuz/screens/chat/announcement_detail_screen.h"
#include "velm_rodavuz/screens/chat/message_info_screen.h"
#include "velm_rodavuz/screens/chat/starred_messages_screen.h"
#include "velm_rodavuz/screens/contact_info/contact_info_screen.h"
#include "velm_rodavuz/screens/group_info/group_info_screen.h"
#include "velm_rodavuz/screens/media/avatar_full_screen_page.h"
#include "velm_rodavuz/screens/settings/settings_screen.h"
#include "velm_rodavuz/screens/share_target/share_target_view_model.h"
#include "velm_rodavuz/screens/students/student_list_screen.h"
#include "velm_rodavuz/screens/students/student_notes_screen.h"
#include "velm_rodavuz/services/navigator.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/velm_rodavuz/screens/scripted_setup_backend.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/shell/app_root_state.h"
#include "velm_rodavuz/screens/auth/custom_login_screen.h"
#include "velm_rodavuz/screens/auth/encryption_setup_screen.h"
#include "velm_rodavuz/screens/auth/riddle_verification_screen.h"
#include "velm_rodavuz/screens/chat/bubbles/document_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/voice_bubble_view_model.h"
#include "velm_rodavuz/screens/home/desktop_layout.h"
#include "velm_rodavuz/screens/home/main_screen.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/utils/responsive_helper.h"
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/widgets/group_avatar.h"
#include "velm_rodavuz/widgets/offline_indicator.h"
#include "velm_rodavuz/widgets/swipe_to_reply.h"

#include <QAccessible>
#include <QTest>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>

#include "velm_chat/services/identity/device_provisioning_service.h"
#include "velm_rodavuz/screens/linking/link_device_scan_screen.h"
#include "velm_rodavuz/screens/linking/link_this_device_screen.h"
#include "velm_rodavuz/screens/linking/linked_devices_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace velm::app {
namespace {

// Every QML file of the application, built with what its view needs, in a window, without
// a single warning. Interactive controls must carry an accessible name.
class QmlFilesTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared further down, whatever the order
    // written here. The declarations therefore put theme, system and frames ahead of root, store
    // ahead of client, and client ahead of auth, so that each reference or pointer passed on
    // already names a constructed object. Keep that order when a member is added. The client's
    // base URL points at the local machine.
    QmlFilesTest()
        : root(theme, system, frames, nullptr, nullptr),
          indicator(&flag),
          client(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("anon"),
                 supabase::SupabaseClientOptions{std::make_shared<supabase::QtHttpTransport>(), &store}),
          auth(std::make_shared<login::VelmAuthService>(client)),
          authState(auth),
          login(auth, authState, &root.navigator(), {}),
          captcha(7),
          setup(auth, std::make_shared<test::ScriptedSetupBackend>(), root.dialogs(), root.snackBars(), {}),
          parentStatus([]() { return std::optional<QString>(); }),
          home(parentStatus, root.navigator(), nullptr, TargetPlatform::linux),
          split(nullptr),
          placeholder(QStringLiteral("Chats"), [] {}) {
        // The capture starts in the constructor's body, when all members exist, so what Qt prints
        // while they are being built is not held against a test.
        qtWarnings.clear();
        qtWarnings.install();
        // The disc state gets its chat here because the field itself is only default-constructed.
        // The tile test and the group avatar's file both draw this one object.
        groupAvatar.configure(QStringLiteral("c1"), QStringLiteral("Klasse 7b"), std::nullopt, 24);
    }
    // A destructor's body runs before the members are destroyed, so the capture has ended by the
    // time they go. A test that wants the warnings of a view's teardown must destroy the view
    // itself and then read the lines.
    ~QmlFilesTest() override { qtWarnings.restore(); }

    // What the file needs, by its name: names are unique across the rooms.
    QVariantMap propertiesFor(const QString& path) {
        // Only the last part of the path is compared, so "chat/MessageInput.qml" and
        // "MessageInput.qml" give the same map. Two files of one name in different folders would
        // get the same properties.
        const QString file = QFileInfo(path).fileName();
        // The explicit QObject* makes the variant hold the base pointer rather than a pointer to
        // the concrete class. The other entries below do the same, so QML receives a plain object
        // whose properties it looks up at run time.
        const QVariant state = QVariant::fromValue<QObject*>(&root);
        if (file == QStringLiteral("RootView.qml") || file == QStringLiteral("AuthWrapper.qml"))
            return {{"rootState", state}};
        // Sub-objects such as the banner and the colours are read through the owner's Qt
        // properties, by the names QML uses. A renamed property gives an invalid variant here
        // instead of a compile error.
        if (file == QStringLiteral("ActiveCallBanner.qml")) return {{"banner", root.property("callBanner")}};
        if (file == QStringLiteral("SnackBarView.qml"))
            return {{"host", QVariant::fromValue<QObject*>(&root.snackBars())},
                    {"colors", root.property("colors")}};
        if (file == QStringLiteral("DialogView.qml") || file == QStringLiteral("LinkTrackerDialogContent.qml") ||
            file == QStringLiteral("CleanedForPrivacyDialogContent.qml"))
            return {{"dialogs", QVariant::fromValue<QObject*>(&root.dialogs())}};
        if (file == QStringLiteral("GifBubble.qml")) return {{"bubble", QVariant::fromValue<QObject*>(&gifRow)}};
        if (file == QStringLiteral("StickerBubble.qml")) return {{"bubble", QVariant::fromValue<QObject*>(&stickerRow)}};
        // The name is supplied because expectAccessibleNames wants one from an enabled mouse area
        // or button, and this generic element has no text from which a name could come.
        if (file == QStringLiteral("Clickable.qml"))
            return {{"tapHandled", true}, {"accessibleName", QStringLiteral("Open profile")}};
        if (file == QStringLiteral("HomeSectionView.qml")) return {{"index", 0}, {"sections", QVariantList()}};
        if (file == QStringLiteral("ChatListSection.qml"))
            return {{"model", QVariant::fromValue<QObject*>(&chatList)}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("ChatListScreen.qml"))
            return {{"screenState", QVariant::fromValue<QObject*>(&chatList)}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("ChatListOverflowMenu.qml"))
            return {{"screenState", QVariant::fromValue<QObject*>(&chatList)}};
        // Both sheets read what they need from one host object, so they share a property map whose
        // keys act as the host's properties.
        if (file == QStringLiteral("ChatOptionsSheet.qml") || file == QStringLiteral("MuteDurationSheet.qml")) {
            // What the chat list screen gives its sheets.
            if (sheetHost.isEmpty()) {
                // Filled on first use and kept, since the map is a member: a second call finds it
                // non-empty and hands out the same object. A key the sheets newly read from their
                // host has to be added here, or they see undefined.
                sheetHost.insert(QStringLiteral("screenState"), QVariant::fromValue<QObject*>(&chatList));
                sheetHost.insert(QStringLiteral("colors"), root.property("colors"));
                // One colour serves all three roles, which is enough for loading the sheets. The
                // contrast of these roles is not what this map is for.
                for (const char* color : {"textColor", "errorColor", "outline"})
                    sheetHost.insert(QLatin1String(color), QColor(QStringLiteral("#1C1B1F")));
            }
            return {{"host", QVariant::fromValue<QObject*>(&sheetHost)}};
        }
        // Turns on several optional parts of the row together, so that view-once, unread count,
        // mention and status dot are all built in one load.
        if (file == QStringLiteral("ChatListTile.qml"))
            return {{"title", QStringLiteral("Ada")}, {"preview", QStringLiteral("x1 View once")}, {"viewOnce", true},
                    {"unreadCount", 3}, {"unreadBadge", QStringLiteral("3")}, {"unreadMention", true},
                    {"statusDot", QStringLiteral("read")}, {"colors", root.property("colors")}};
        // The hit segment contains angle brackets, so the row is loaded with text that looks like
        // markup.
        if (file == QStringLiteral("MessageSearchResultRow.qml"))
            return {{"result", QVariantMap{{"messageId", "m1"}, {"chatName", "Klasse 7b"}, {"chatNameKnown", true},
                                           {"senderName", ""}, {"time", "2h ago"}, {"isDocument", false},
                                           {"segments", QVariantList{QVariantMap{{"text", "see <you>"}, {"hit", true}}}}}},
                    {"colors", root.property("colors")}};
        if (file == QStringLiteral("GroupAvatar.qml"))
            return {{"avatarState", QVariant::fromValue<QObject*>(&groupAvatar)}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("OfflineAppBarIcon.qml"))
            return {{"indicator", QVariant::fromValue<QObject*>(&indicator)}};
        if (file == QStringLiteral("ChatScreen.qml") || file == QStringLiteral("ChatHeaderBar.qml"))
            return {{"model", QVariant::fromValue<QObject*>(&chatScreen)}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("ChatPreviewPage.qml")) return {{"preview", QVariant::fromValue<QObject*>(&preview)}};
        // The composer and its colours both come from the chat preview, so this file is drawn in
        // the preview's theme object and not in root's.
        if (file == QStringLiteral("MessageInput.qml"))
            return {{"input", QVariant::fromValue(preview.composer())}, {"colors", QVariant::fromValue(preview.colors())}};
        // A failed own image: "SEND" over the picture and in its time row.
        if (file == QStringLiteral("ImageMessageBubble.qml") || file == QStringLiteral("VideoMessageBubble.qml") ||
            file == QStringLiteral("MediaTimeRow.qml"))
            return {{"item", QVariant::fromValue<QObject*>(&mediaItem)}};
        if (file == QStringLiteral("VoiceMessageBubble.qml") || file == QStringLiteral("VoiceWaveform.qml"))
            return {{"item", QVariant::fromValue<QObject*>(&voiceItem)}};
        if (file == QStringLiteral("MediaBubbleWidth.qml")) return {{"factor", 0.78}, {"windowWidth", 1280}};
        // The watch needs a live list to look over. The list is built from a line of inline QML on
        // first use and then reused.
        if (file == QStringLiteral("ListOverlapWatch.qml")) {
            if (!overlapList) {
                // The list belongs to an engine that is a fixture member, not to the engine a test
                // makes for each file. That lets it survive from one file to the next.
                QQmlComponent list(&overlapEngine);
                list.setData("import QtQuick\nListView { width: 300; height: 400 }", QUrl());
                overlapList.reset(list.create());
            }
            return {{"view", QVariant::fromValue(overlapList.get())}, {"overlay", QVariant::fromValue<QObject*>(&overlapOverlay)}};
        }
        if (file == QStringLiteral("RoundButtonShadow.qml")) {
            // An item made in C++ starts with zero width and height, so the disc gets a real size
            // for the shadow to be drawn around.
            shadowDisc.setSize(QSizeF(44, 44));
            return {{"disc", QVariant::fromValue<QObject*>(&shadowDisc)}};
        }
        if (file == QStringLiteral("DocumentMessageBubble.qml"))
            return {{"item", QVariant::fromValue<QObject*>(&documentItem)}};
        if (file == QStringLiteral("MediaBubbles.qml")) return {{"bubble", QVariant::fromValue<QObject*>(&mediaRow)}};
        // A failed own row: its retry chip is the one control of a bubble.
        if (file == QStringLiteral("MessageBubble.qml") || file == QStringLiteral("TextBubbleContent.qml") ||
            file == QStringLiteral("TextBubbleBody.qml") || file == QStringLiteral("MediaBubbleContent.qml") ||
            file == QStringLiteral("SystemNoticeBubble.qml") || file == QStringLiteral("ReplyPreview.qml") ||
            file == QStringLiteral("ContactCardContent.qml") || file == QStringLiteral("SharedUserButton.qml") ||
            file == QStringLiteral("ReactionBar.qml") || file == QStringLiteral("RetryChip.qml") ||
            file == QStringLiteral("GifStickerStatusRow.qml") || file == QStringLiteral("StandingQuote.qml") ||
            file == QStringLiteral("ThreadChip.qml"))
            return {{"bubble", QVariant::fromValue(preview.bubbles().at(10))}};
        // The file name's first letter picks the property: "FriendshipBanner.qml" starts with F
        // and gets friendshipBanner, and "GroupReinviteBanner.qml" gets reinviteBanner. A third
        // banner added to this condition would fall into the second case.
        if (file == QStringLiteral("FriendshipBanner.qml") || file == QStringLiteral("GroupReinviteBanner.qml"))
            return {{"model", chatScreen.property(file.startsWith(u'F') ? "friendshipBanner" : "reinviteBanner")},
                    {"colors", root.property("colors")}};
        if (file == QStringLiteral("BlockScopeSelector.qml"))
            return {{"choice", QVariant::fromValue<QObject*>(&blockDialog.scopeChoice())}};
        if (file == QStringLiteral("BlockUserDialogContent.qml"))
            return {{"choices", QVariant::fromValue<QObject*>(&blockDialog)}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("ReportDialogContent.qml"))
            return {{"report", QVariant::fromValue<QObject*>(&reportDialog)}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("AnnouncementsBanner.qml"))
            return {{"model", chatScreen.property("announcements")}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("ContactCardSendDialog.qml"))
            return {{"input", QVariant::fromValue(preview.composer())}};
        // From here on many parts hang off one chat screen state: either the screen itself is the
        // model, or one of its sub-models is read by property name. They all see the same chat, so
        // a change made through one view remains for the files loaded later.
        const QVariant chatModel = QVariant::fromValue<QObject*>(&chatScreen);
        if (file == QStringLiteral("ChatHeaderMenu.qml")) return {{"model", chatModel}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("LongMessageSheet.qml")) return {{"model", chatModel}};
        if (file == QStringLiteral("MessageSelectionBar.qml"))
            return {{"selection", chatScreen.property("selection")}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("RowSelectionOverlay.qml"))
            return {{"selection", chatScreen.property("selection")}, {"messageId", QStringLiteral("m1")}, {"selectable", true}};
        if (file == QStringLiteral("ForwardSheetView.qml"))
            return {{"model", chatScreen.property("forwardSheet")}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("ForwardRowAvatar.qml"))
            return {{"row", QVariantMap{{"state", "loading"}, {"isGroup", false}, {"isNoteToSelf", false}}},
                    {"colors", root.property("colors")}};
        if (file == QStringLiteral("ChatRetentionSheetView.qml"))
            return {{"model", chatScreen.property("retentionSheet")}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("RuleEditorSheetView.qml"))
            return {{"model", autoDelete.property("editor")}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("ChatMultiSelectSheetView.qml"))
            return {{"model", autoDelete.property("chatPicker")}, {"colors", root.property("colors")}};
        // The picker belongs to the forward sheet, so it is reached in two steps: the sheet from
        // the chat screen, then its "picker" property. The sender picker further down goes through
        // the search model in the same way.
        if (file == QStringLiteral("ForwardPickerView.qml"))
            return {{"model", chatScreen.property("forwardSheet").value<QObject*>()->property("picker")},
                    {"colors", root.property("colors")}};
        if (file == QStringLiteral("AvatarActionsSheetView.qml"))
            return {{"model", chatScreen.property("avatarActions")}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("ReplyThreadView.qml"))
            return {{"model", chatScreen.property("replyThread")}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("InChatSearchBar.qml") || file == QStringLiteral("InChatSearchFilterSheet.qml"))
            return {{"search", chatScreen.property("search")}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("SearchSenderPickerSheet.qml"))
            return {{"model", chatScreen.property("search").value<QObject*>()->property("senderPicker")},
                    {"colors", root.property("colors")}};
        if (file == QStringLiteral("MediaGalleryView.qml")) return {{"gallery", chatScreen.property("gallery")}};
        // No file open: the bar stays hidden and reads nothing of its player.
        if (file == QStringLiteral("VideoControlBar.qml"))
            return {{"player", QVariant::fromValue<QObject*>(nullptr)}, {"ready", false},
                    {"rules", QVariant::fromValue<QObject*>(nullptr)}};
        if (file == QStringLiteral("ProfileMediaTabsView.qml") || file == QStringLiteral("ProfileMediaOverlays.qml") ||
            file == QStringLiteral("ProfileSegmentedTabs.qml"))
            return {{"tabs", contactInfo.property("media")}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("ReactionEmojiSheetView.qml"))
            return {{"model", chatScreen.property("reactionEmojiSheet")}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("ReactorsSheetView.qml"))
            return {{"model", chatScreen.property("reactorsSheet")}, {"colors", root.property("colors")}};
        // The send previews, each over a page of its kind.
        if (file == QStringLiteral("SendPreviewHostView.qml"))
            return {{"host", chatScreen.property("sendPreviews")}, {"colors", root.property("colors")}};
        // Maps a file to the page it draws. The bar and the header are parts used inside a page,
        // so both borrow the image page. The map holds pointers to members and is rebuilt on each
        // call.
        const std::map<QString, QObject*> previews{{"ImagePreviewScreen.qml", &imagePage},
                                                   {"SendPreviewBar.qml", &imagePage},
                                                   {"SendPreviewHeader.qml", &imagePage},
                                                   {"VideoPreviewScreen.qml", &videoPage},
                                                   {"DocumentPreviewScreen.qml", &documentPage},
                                                   {"GalleryMediaPreviewScreen.qml", &galleryPage},
                                                   {"CameraCaptureScreen.qml", &cameraPage}};
        // The values are already QObject pointers, so fromValue needs no explicit type here.
        if (auto it = previews.find(file); it != previews.end())
            return {{"page", QVariant::fromValue(it->second)}, {"colors", root.property("colors")}};
        if (file == QStringLiteral("MessageContextMenu.qml"))
            return {{"menu", chatScreen.property("messageMenu")}, {"colors", root.property("colors")}};
        // Taken once for the remaining entries. What follows is reached only by files that none of
        // the conditions above has returned for.
        const QVariant colors = root.property("colors");
        // The composer's panels and voice side, from a real chat screen's composer.
        auto* extras = chatScreen.property("composerExtras").value<QObject*>();
        if (file == QStringLiteral("ComposerPanelArea.qml")) return {{"extras", QVariant::fromValue(extras)}, {"colors", colors}};
        if (file == QStringLiteral("EmojiPanel.qml")) return {{"emoji", extras->property("emoji")}, {"colors", colors}};
        if (file == QStringLiteral("AttachmentPanel.qml"))
            return {{"attachments", extras->property("attachments")}, {"panels", extras->property("panels")}, {"colors", colors}};
        if (file == QStringLiteral("StickerPanel.qml"))
            return {{"stickers", extras->property("stickers")}, {"panels", extras->property("panels")}, {"colors", colors}};
        if (file == QStringLiteral("PanelHandle.qml")) return {{"panels", extras->property("panels")}, {"colors", colors}};
        if (file == QStringLiteral("PanelDragArea.qml")) return {{"panels", extras->property("panels")}};
        // The voice side sits one level deeper than the panels: chat screen, composer extras,
        // voice. The button has a model of its own, while the locked bar and the draft bar take
        // the voice object whole.
        auto* voice = extras->property("voice").value<QObject*>();
        if (file == QStringLiteral("VoiceRecordButton.qml")) return {{"button", voice->property("button")}, {"colors", colors}};
        if (file == QStringLiteral("LockedRecordingBar.qml") || file == QStringLiteral("VoiceDraftBar.qml"))
            return {{"voice", QVariant::fromValue(voice)}, {"colors", colors}};
        // Whole screens and full sheets share one contract, a "model" and the "colors", so a table
        // replaces a chain of conditions. A new screen with that contract needs a member in the
        // fixture and one row here.
        const std::map<QString, QObject*> screens{{"CustomLoginScreen.qml", &login},
                                                  {"RiddleVerificationScreen.qml", &captcha},
                                                  {"EncryptionSetupScreen.qml", &setup},
                                                  {"MainScreen.qml", &home},
                                                  {"DesktopLayout.qml", &split},
                                                  {"PlaceholderScreen.qml", &placeholder},
                                                  {"NewChatScreen.qml", &newChat},
                                                  {"FriendsScreen.qml", &contacts},
                                                  {"SettingsScreen.qml", &settings},
                                                  {"BlockedUsersScreen.qml", &blockedUsers},
                                                  {"CalendarScreen.qml", &calendarPage},
                                                  {"AutoDeleteRulesScreen.qml", &autoDelete},
                                                  {"LogsScreen.qml", &logsPage},
                                                  {"LinkThisDeviceScreen.qml", &linkThisDevice},
                                                  {"LinkDeviceScanScreen.qml", &linkDeviceScan},
                                                  {"LinkedDevicesScreen.qml", &linkedDevices},
                                                  {"GroupInfoScreen.qml", &groupInfo},
                                                  {"AvatarFullScreenPage.qml", &avatarPage},
                                                  {"ImageEditorScreen.qml", &imageEditor},
                                                  {"ProfileEditScreen.qml", &profileEdit},
                                                  {"ProfileSetupScreen.qml", &profileSetup},
                                                  {"NewGroupScreen.qml", &newGroup},
                                                  {"GroupEditScreen.qml", &groupEdit},
                                                  {"AddMembersSheet.qml", &addMembers},
                                                  {"AddContactToGroupSheet.qml", &addContact},
                                                  {"ShareTargetScreen.qml", &shareTarget},
                                                  {"ContactInfoScreen.qml", &contactInfo},
                                                  {"StarredMessagesScreen.qml", &starred},
                                                  {"MessageInfoScreen.qml", &messageInfo},
                                                  {"AnnouncementDetailScreen.qml", &announcementPager},
                                                  {"StudentListScreen.qml", &studentList},
                                                  {"StudentNotesScreen.qml", &studentNotes},
                                                  {"ActiveCallScreen.qml", &callScreen},
                                                  {"CallsScreen.qml", &callsScreen}};
        if (auto it = screens.find(file); it != screens.end())
            return {{"model", QVariant::fromValue(it->second)}, {"colors", colors}};
        // A file with no entry is created without initial properties. If it declares a required
        // property, creating it fails and the loading test reports it, which is the sign that an
        // entry is due above.
        return {};
    }

    // Every enabled button or mouse area in the window has a name for assistive technology.
    static void expectAccessibleNames(QQuickWindow& window) {
        QList<QQuickItem*> items = window.contentItem()->findChildren<QQuickItem*>();
        for (QObject* popup : window.contentItem()->findChildren<QObject*>())
            if (auto* item = qobject_cast<QQuickItem*>(popup->property("contentItem").value<QObject*>()))
                items += item->findChildren<QQuickItem*>();
        for (QQuickItem* item : items) {
            // The classes are compared by name because Qt keeps these C++ types in private
            // headers. Inheritance counts, so a Button or a control derived from one in QML is
            // recognised too.
            const bool control = item->inherits("QQuickAbstractButton") || item->inherits("QQuickMouseArea");
            // Hidden and disabled controls cannot be operated, so a missing name on them is let
            // through until a state shows or enables them.
            if (!control || !item->isEnabled() || !item->isVisible()) continue;
            QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(item);
            // A fatal assertion in a helper leaves only the helper. The calling test goes on, and
            // the remaining items of this pass are not looked at.
            ASSERT_NE(a11y, nullptr) << item->metaObject()->className();
            EXPECT_FALSE(a11y->text(QAccessible::Name).isEmpty()) << item->metaObject()->className();
        }
    }

    // Being the first member, it is constructed before all the others and destroyed after them, so
    // its scope covers their whole lives.
    test::PreferencesScope prefs;
    // These three come before root because root's constructor takes them.
    FrameScheduler frames;
    platform::FixedSystemTheme system{false};
    ThemeNotifier theme;
    AppRootState root;
    // The indicator holds the address of this flag, so the flag is declared first. Tests go
    // offline and online by setting the flag, not the indicator.
    chat::ReachabilityFlag flag;
    OfflineIndicator indicator;
    ChatPreview preview{false};
    // The base from which the other media fixtures are made: a message from "me" whose sending and
    // upload have both failed. The voice, document, GIF and sticker variants copy it and change
    // some fields, so an edit here reaches all of them.
    static chat::Message failedImage() {
        chat::Message m;
        m.id = QStringLiteral("0a1b2c3d-0000-4000-9000-0000000000e1");
        m.conversationId = QStringLiteral("c1");
        m.senderId = QStringLiteral("me");
        m.type = QStringLiteral("image");
        m.status = QStringLiteral("failed");
        m.uploadStatus = QStringLiteral("failed");
        m.content = QStringLiteral("Klassenfahrt");
        m.mediaSize = 204800;
        m.reactions = QStringLiteral("{}");
        return m;
    }
    // Inputs for the view model of one media item, which needs its colours and time label handed
    // in. failedImageRow wraps the same message for a whole bubble, which takes a BubbleTheme
    // instead.
    static MediaItemInputs failedImageInputs() {
        MediaItemInputs in;
        in.message = failedImage();
        in.isMe = true;
        in.timeLabel = QStringLiteral("9:05 AM");
        in.foreground = Qt::white;
        in.background = QColor(0x67, 0x50, 0xA4);
        in.timeColor = QColor(255, 255, 255, 180);
        return in;
    }
    static MessageBubbleParams failedImageRow() {
        MessageBubbleParams p;
        p.message = failedImage();
        p.isMe = true;
        return p;
    }
    MediaItemViewModel mediaItem{failedImageInputs()};
    // A failed own voice note and document: the red arrow, the "SEND" circle and chip.
    static MediaItemInputs failedAs(const QString& type) {
        // File name, waveform and duration are set whatever the type, so one helper serves voice
        // notes, documents, images and videos. Only the type decides which bubble the message is
        // meant for.
        MediaItemInputs in = failedImageInputs();
        in.message.type = type;
        in.message.originalFilename = QStringLiteral("report.pdf");
        in.message.waveformData = QStringLiteral("[0.1,0.8,0.4]");
        in.message.mediaDuration = 65400;
        return in;
    }
    VoiceBubbleViewModel voiceItem{failedAs(QStringLiteral("voice"))};
    DocumentBubbleViewModel documentItem{failedAs(QStringLiteral("document"))};
    MessageBubbleViewModel mediaRow{failedImageRow(), BubbleTheme{}};
    // A GIF message carries JSON in its content where the image had a caption. The size in it, 200
    // by 100, gives a picture twice as wide as it is high.
    static MessageBubbleParams gifParams() {
        MessageBubbleParams p;
        p.message = failedImage();
        p.message.type = QStringLiteral("gif");
        p.message.content = QStringLiteral(R"({"url":"https://gifs.example/a.gif","w":200,"h":100})");
        return p;
    }
    MessageBubbleViewModel gifRow{gifParams(), BubbleTheme{}};
    // Another member's sticker whose download failed: its "Retry" pill is its control.
    static MessageBubbleParams stickerParams() {
        // The parameters start fresh and isMe is not set, unlike in failedImageRow, and the sender
        // is changed from "me" to "ada". The failed download is added on top of the upload fields
        // inherited from the base message.
        MessageBubbleParams p;
        p.message = failedImage();
        p.message.type = QStringLiteral("sticker");
        p.message.senderId = QStringLiteral("ada");
        p.message.downloadStatus = QStringLiteral("failed");
        return p;
    }
    MessageBubbleViewModel stickerRow{stickerParams(), BubbleTheme{}};
    // What a floating overlay's watch looks over: a list and the overlay above it.
    QQmlEngine overlapEngine;
    // Declared after its engine, so it is destroyed before it. A QML object should not outlive the
    // engine that made it.
    std::unique_ptr<QObject> overlapList;
    QQuickItem overlapOverlay;
    QQuickItem shadowDisc;
    // The client receives the address of this store, so the store has to be constructed first and
    // destroyed last of the two.
    platform::InMemorySecureStore store;
    supabase::SupabaseClient client;
    login::VelmAuthProvider auth;
    AuthStateProviders authState;
    CustomLoginScreen login;
    RiddleVerificationScreen captcha;
    EncryptionSetupScreen setup;
    ParentStatus parentStatus;
    MainScreen home;
    DesktopLayout split;
    PlaceholderScreen placeholder;
    // The chat list state takes both the scope and the navigator, so they precede it. This
    // navigator is separate from root's and from screenNavigator below.
    core::ProviderScope scope;
    Navigator navigator;
    ChatListScreenState chatList{scope, navigator};
    QQmlPropertyMap sheetHost;
    test::QtWarningCapture qtWarnings;
    // The navigator for the dialog service and for the screens below that open pages. Their
    // navigation stays apart from root's, so it does not disturb the state that RootView draws.
    Navigator screenNavigator;
    DialogService screenDialogs{screenNavigator};
    // Built with the live actions, but over the fixture's dialogs and root's snack bars. What it
    // reports therefore lands in the host that the root view and the snack bar view draw.
    NewChatViewModel newChat{NewChatActions::live(screenDialogs, root.snackBars()), screenNavigator, root.snackBars(),
                             screenDialogs};
    ContactsViewModel contacts{ContactsActions{}, root.snackBars()};
    ProfileSetupViewModel profileSetup{ProfileSetupViewModel::Actions{}, root.snackBars()};
    GroupAvatarState groupAvatar;
    // The most widely shared view model of the fixture: the chat page, its header, banners, menus,
    // sheets, search and composer panels all take it or one of its sub-objects. It gets its chat
    // as a map of named arguments, and it needs scope, screenNavigator, root and frames to exist
    // already.
    ChatScreenState chatScreen{ChatScreenState::Host{scope, screenNavigator, root.snackBars(), frames},
                               ChatScreenConfig::fromArguments({{"contactName", "Ada"}, {"contactId", "ada-id"}})};
    ImagePreviewScreen imagePage{QString(), {}, frames, root.snackBars()};
    VideoPreviewScreen videoPage{QStringLiteral("clip.mp4"), {}, 150.0, 40.0, QStringLiteral("clip.mp4"), frames};
    DocumentPreviewScreen documentPage{QStringLiteral("report.pdf"), QStringLiteral("report.pdf"),
                                       QStringLiteral("application/pdf"), 12345, {}, frames};
    GalleryMediaPreviewScreen galleryPage{{{QString(), true}, {QStringLiteral("clip.mp4"), false}}, {}, {}, {}, frames,
                                          GalleryMediaPreviewScreen::Services{root.snackBars()}};
    CameraCaptureScreen cameraPage{{}, {}, frames, root.snackBars()};
    // The host gives the theme through a function that returns a reference, so the screen works on
    // the fixture's own notifier and not on a copy.
    SettingsScreen settings{scope, SettingsHost{[this]() -> ThemeNotifier& { return theme; }}};
    BlockedUsersScreen blockedUsers{nullptr, {}};
    CalendarScreen calendarPage{{}, root.snackBars(), nullptr};
    ActiveCallScreen callScreen{ActiveCallScreen::Input{QStringLiteral("peer"), QStringLiteral("Pat"), {}}, nullptr};
    CallsScreen callsScreen{CallsScreen::Services{}};
    AutoDeleteRulesScreen autoDelete;
    LogsScreen logsPage{nullptr, root.snackBars(), {}};
    BlockUserDialog blockDialog;
    ReportDialog reportDialog;
    // One service with an empty environment stands behind both linking screens. It and the host
    // are declared before the screens, which take the host in their constructors.
    chat::DeviceProvisioningService linkingService{chat::DeviceProvisioningService::Environment{}};
    LinkingHost linkingHost{[this]() -> chat::DeviceProvisioningService& { return linkingService; }, {}, {}, {}};
    LinkThisDeviceScreen linkThisDevice{linkingHost, QStringLiteral("user"), {}};
    LinkDeviceScanScreen linkDeviceScan{linkingHost, QStringLiteral("user"), {}};
    LinkedDevicesScreen linkedDevices{LinkedDevicesScreen::Host{}};
    // The getter returns a null message service, so the screen has to be built and drawn without
    // one.
    GroupInfoScreen groupInfo{chatGroupInfoBackend([] { return std::shared_ptr<chat::MessageService>(); }), {},
                              QStringLiteral("c1"), QStringLiteral("Klasse 7b")};
    ImageEditorScreen imageEditor{&root.snackBars(), QString(), false, ImageEditorToolbarMode::full};
    AvatarFullScreenPage avatarPage{QString(), QStringLiteral("Klasse 7b"), QStringLiteral("group_info_avatar_c1"),
                                    QStringLiteral("K")};
    ProfileEditScreen profileEdit{scope, SettingsHost{[this]() -> ThemeNotifier& { return theme; }}, nullptr};
    NewGroupViewModel newGroup{NewGroupActions{}, screenNavigator, root.snackBars()};
    GroupEditViewModel groupEdit{GroupEditActions{}, root.snackBars(), QStringLiteral("c1"), QStringLiteral("Klasse 7b"),
                                 std::nullopt, {}};
    AddMembersSheet addMembers{{}, root.snackBars(), {QStringLiteral("me")}, 50, {}};
    AddContactToGroupSheet addContact{AddContactToGroupActions{}, root.snackBars(), QStringLiteral("ada-id"),
                                      QStringLiteral("Ada"), {}};
    ContactInfoScreen contactInfo{{}, QStringLiteral("ada-id"), QStringLiteral("Ada"), QStringLiteral("c1")};
    StarredMessagesScreen starred{{QStringLiteral("c1"), QStringLiteral("Ada"), {}, false, {}, nullptr}};
    MessageInfoScreen messageInfo{{QStringLiteral("m1"), {}, QStringLiteral("Hi"), QStringLiteral("text"), true, nullptr}};
    AnnouncementDetailScreen announcementPager{{QStringLiteral("c1"), QStringLiteral("m1"), {}, false, {}, {}, {}}};
    // The student screens over a scope of their own that reads no school database.
    static QCoro::Task<QList<EnrollmentEntry>> noEnrolments() { co_return {}; }
    static QCoro::Task<std::vector<StudentNote>> noNotes() { co_return {}; }
    // Returns a scope with its overrides already in place. The three providers the student screens
    // read are answered with finished tasks holding empty lists, so the screens load in their
    // empty state.
    static std::unique_ptr<core::ProviderScope> studentScopeWithoutData() {
        auto s = std::make_unique<core::ProviderScope>();
        s->overrideWith(studentListProvider, [](const core::ProviderRef&) { return noEnrolments(); });
        s->overrideWith(allStudentNotesProvider, [](const core::ProviderRef&) { return noNotes(); });
        s->overrideWith(studentNotesForStudentProvider, [](const core::ProviderRef&, const QString&) { return noNotes(); });
        return s;
    }
    // Has to stay above the two student screens: their initialisers take the raw pointer out of
    // it, and members are initialised from top to bottom. It also outlives them, as destruction
    // runs the other way.
    std::unique_ptr<core::ProviderScope> studentScope = studentScopeWithoutData();
    StudentListScreen studentList{StudentScreensHost{studentScope.get()}};
    StudentNotesScreen studentNotes{StudentScreensHost{studentScope.get()}, QStringLiteral("mia"), QStringLiteral("Mia")};
    // One direct chat is enough to give the share screen a row. The name travels beside the chat
    // in the pair, since a direct chat carries no name of its own here.
    static ShareTargetActions shareTargetActions() {
        ShareTargetActions actions;
        actions.conversations.conversations = []() {
            chat::Chat c;
            c.id = QStringLiteral("c1");
            c.type = QStringLiteral("direct");
            return std::vector<std::pair<chat::Chat, QString>>{{c, QStringLiteral("Ada")}};
        };
        actions.conversations.currentUserId = []() { return std::optional<QString>(QStringLiteral("me")); };
        return actions;
    }
    ShareTargetViewModel shareTarget{shareTargetActions(), SharedContent{std::nullopt, QStringLiteral("hello"), std::nullopt, {}}};
};

// The statements of one element's own body (nested elements, lists and calls left whole).
QStringList ownStatements(const QString& body) {
    // Splits at semicolons and newlines, but only outside brackets and strings. A body of "text:
    // f(a, b)", a newline and "font { bold: true; italic: true }" gives two statements, as the
    // semicolon inside the braces is at depth one. Blank lines give empty strings, which callers
    // must accept.
    QStringList out;
    QString current;
    int depth = 0;
    // Null while outside a string, otherwise the quote character that opened it. An apostrophe
    // inside a double-quoted string therefore ends nothing.
    QChar quote;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body.at(i);
        if (!quote.isNull()) {
            current += c;
            // A backslash takes the next character along with it, so an escaped quote does not
            // close the string. At the very end of the input there is nothing to take.
            if (c == u'\\' && i + 1 < body.size()) current += body.at(++i);
            else if (c == quote) quote = QChar();
        } else if (c == u'/' && body.mid(i, 2) == QStringLiteral("//")) {
            // A line comment is dropped from the statement. The index stops one short of the
            // newline, so the loop's own step lands on it and it ends the statement as usual.
            // Without a newline the index goes to the last character and the loop finishes.
            const qsizetype eol = body.indexOf(u'\n', i);
            i = (eol < 0 ? body.size() : eol) - 1;
        } else if (c == u'"' || c == u'\'') {
            quote = c;
            current += c;
        } else if (c == u'{' || c == u'(' || c == u'[') {
            ++depth;
            current += c;
        } else if (c == u'}' || c == u')' || c == u']') {
            --depth;
            current += c;
        } else if ((c == u';' || c == u'\n') && depth == 0) {
            // At depth zero the statement is complete. Inside brackets the same characters fall
            // through to the last branch and are kept, which is what leaves a nested element or a
            // block of script in one piece.
            out << current.trimmed();
            current.clear();
        } else {
            current += c;
        }
    }
    // The last statement may have no newline or semicolon after it, so what is left over is added
    // here.
    out << current.trimmed();
    return out;
}

// Every Text and Label whose text is not a literal of the program's own in quotes: the
// elements that show a name, a caption, a page's title or any other outside text.
QStringList textsWithoutAFormat(const QString& qml) {
    // The word must stand alone before its brace. "TextField {" fails because letters follow
    // "Text", and "RichText {" or a qualified "T.Label {" fails because of the word character or
    // dot in front.
    static const QRegularExpression start(QStringLiteral(R"((?<![\w.])(Text|Label)\s*\{)"));
    // Accepts one whole string, bare or in qsTr: "Own" and qsTr("Save") pass. Anything after the
    // closing quote makes it fail, so "Hi " + name counts as outside text, and so does qsTr("Hi
    // %1").arg(name).
    static const QRegularExpression literal(QStringLiteral(R"(^(qsTr\()?"([^"\\]|\\.)*"\)?$)"));
    QStringList found;
    // The search resumes right after each opening brace, not after the element's end, so a Text
    // nested in another Text or Label is found and judged separately.
    for (auto m = start.globalMatch(qml); m.hasNext();) {
        const QRegularExpressionMatch match = m.next();
        // With no newline before the match, lastIndexOf gives -1 and the line starts at 0.
        const qsizetype lineStart = qml.lastIndexOf(u'\n', match.capturedStart()) + 1;
        const QString before = qml.mid(lineStart, match.capturedStart() - lineStart);
        // Skips a match that is not code. A "//" earlier on the line means it stands in a comment,
        // and an odd number of double quotes before it means it stands inside a string.
        if (before.contains(QStringLiteral("//")) || before.count(u'"') % 2) continue;
        // Starts just behind the opening brace, hence the depth of one. When the matching brace
        // brings the depth to zero the loop still steps once, so end is one past that brace and
        // the body's length below subtracts one for it.
        qsizetype end = match.capturedEnd();
        int depth = 1;
        QChar quote;
        for (; end < qml.size() && depth > 0; ++end) {
            const QChar c = qml.at(end);
            if (!quote.isNull()) {
                // Steps over the escaped character, so that an escaped quote does not end the
                // string and braces in strings are not counted.
                if (c == u'\\') ++end;
                else if (c == quote) quote = QChar();
            } else if (c == u'"' || c == u'\'') {
                quote = c;
            } else if (c == u'/' && qml.mid(end, 2) == QStringLiteral("//")) {
                // Stops before the newline so that the loop's step lands on it. If the comment is
                // the last line, indexOf returns -1, end becomes -2 and is set to the size. The
                // step then leaves it one past the size, which the subtraction below again turns
                // into a body reaching the end.
                end = qml.indexOf(u'\n', end) - 1;
                if (end < 0) end = qml.size();
            } else if (c == u'{') {
                ++depth;
            } else if (c == u'}') {
                --depth;
            }
        }
        // Both are gathered from the element's own statements, so a textFormat set on a nested
        // element does not excuse the outer one.
        bool formatted = false;
        std::optional<QString> text;
        for (const QString& statement : ownStatements(qml.mid(match.capturedEnd(), end - 1 - match.capturedEnd()))) {
            if (statement.startsWith(QStringLiteral("textFormat"))) formatted = true;
            // The dot has to match newlines as well: a binding that spreads over lines inside
            // brackets arrives as one statement and must be captured whole. The colon straight
            // after "text" keeps "textFormat:" from matching.
            static const QRegularExpression textBinding(QStringLiteral(R"(^text\s*:\s*(.*)$)"),
                                                        QRegularExpression::DotMatchesEverythingOption);
            if (const auto t = textBinding.match(statement); t.hasMatch()) text = t.captured(1).trimmed();
        }
        if (text && !formatted && !literal.match(*text).hasMatch())
            found << QStringLiteral("line %1: %2").arg(qml.left(match.capturedStart()).count(u'\n') + 1).arg(*text);
    }
    // An empty list means the source passes. Returning the offending bindings instead of a flag
    // lets a failed comparison print them.
    return found;
}

// A text item left to guess its format draws outside text that looks like markup as rich
// text: a page's title, a member's name or a file name could restyle or spoof the screen.
TEST_F(QmlFilesTest, EveryTextOfOutsideWordsStatesItsFormat) {
    const QStringList files = test::qmlFiles();
    for (const QString& path : files) {
        QFile file(qmlResourceFolder() + QLatin1Char('/') + path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(textsWithoutAFormat(QString::fromUtf8(file.readAll())), QStringList()) << path.toStdString();
    }
    // Guards the loop above, which would succeed without checking anything if the list of files
    // were empty.
    EXPECT_FALSE(files.isEmpty());
    // Checks the finder itself on a small sample: the bound name on the second line must be
    // reported, and the Label with its own quoted text must not. Without this, a pattern that
    // matched nothing would make the test pass.
    EXPECT_EQ(textsWithoutAFormat(QStringLiteral("Item {\n Text { text: modelData.name }\n Label {\n text: \"Own\"\n }\n}")),
              QStringList{QStringLiteral("line 2: modelData.name")});
}

// Each round gets a new engine and window, but the fixture's view models carry over. The states
// switched on in the middle of a round are therefore mostly switched back at its end, so that the
// next file starts from nearly the same ground.
TEST_F(QmlFilesTest, EveryFileLoadsWithoutWarnings) {
    const QStringList files = test::qmlFiles();
    // One known file proves that the list has contents and that its paths are relative to the QML
    // folder, which the URL below relies on.
    ASSERT_TRUE(files.contains(QStringLiteral("shell/RootView.qml")));

    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        // Cleared for each file, so that a warning is reported under the trace of the file that
        // caused it.
        qtWarnings.clear();
        // Engine, window, component and object are declared in this order so that they are
        // destroyed in reverse, with the engine last, even when an assertion leaves the test
        // early.
        QQmlEngine engine;
        QQuickWindow window;
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QLatin1Char('/') + file));
        // Qt 6.4 crashes creating a component that did not compile.
        ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
        // Initial properties are in place before the bindings first run. Setting them afterwards
        // would leave required properties unmet and let bindings read undefined, which prints
        // warnings.
        std::unique_ptr<QObject> object(component.createWithInitialProperties(propertiesFor(file)));
        ASSERT_TRUE(object) << component.errorString().toStdString();
        if (auto* item = qobject_cast<QQuickItem*>(object.get()))
            item->setParentItem(window.contentItem());
        else  // a popup opens in the window of its parent item
            object->setProperty("parent", QVariant::fromValue<QObject*>(window.contentItem()));
        window.resize(800, 600);
        window.show();
        // Drive the view through its states: a snack bar, a dialog, the offline mark.
        root.snackBars().show(QStringLiteral("Saved"));
        // The question stays open while the window is examined, and the task is kept so that its
        // answer has somewhere to go. It is answered with "No" at the end of the round.
        QCoro::Task<std::optional<QString>> asking =
            root.dialogs().ask(DialogRequest{QStringLiteral("Leave?"), QStringLiteral("Sure?"), QStringList{"No", "Yes"}, true});
        flag.set(false);
        // Bindings and the creation of the dialog or bar may be queued, so events run before the
        // window is examined.
        QCoreApplication::processEvents();
        expectAccessibleNames(window);
        // And the screens in their other states: registration, a narrow window, a selection.
        login.switchMode();
        // Typed after the switch to registration, so that the form is drawn with a partly filled
        // password in that mode.
        login.setPassword(QStringLiteral("abc123"));
        // Narrow enough for the small layout. The width returns to 1280 below, since the same home
        // model is drawn again in later rounds.
        home.setWindowWidth(400);
        split.onChatSelected(QStringLiteral("chat-1"), QString(), QStringLiteral("Ada"));
        QCoreApplication::processEvents();
        expectAccessibleNames(window);
        // switchMode is a toggle, so a second call brings sign-in back. An odd number of calls
        // would leave every other file in registration mode.
        login.switchMode();
        home.setWindowWidth(1280);
        // Answers through the current handle, as a button would. Left open, the dialog would still
        // be waiting when the next round asks its own question.
        root.dialogs().answer(root.dialogs().currentHandle(), QStringLiteral("No"));
        flag.set(true);
        QCoreApplication::processEvents();
        // The view is destroyed before the warnings are read, so a binding that complains while
        // its objects disappear fails this file too.
        object.reset();
        EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
    }
}

// WCAG contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
    // Undoes the screen encoding of each channel and then weights the three by how bright they
    // look. Alpha is ignored, so callers must blend a translucent colour first.
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
    // give 1, and white on black gives 1.05 / 0.05 = 21, the largest value.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Runs four combinations: each theme with sign-in and with registration, since the button's label
// depends on the mode.
TEST_F(QmlFilesTest, TheSubmitButtonIsReadableInBothThemes) {
    for (const bool dark : {false, true}) {
        for (const bool registering : {false, true}) {
            SCOPED_TRACE(std::string(dark ? "dark" : "light") + (registering ? " registration" : " sign-in"));
            // The login model keeps its mode between rounds, so it is toggled only when it differs
            // from the wanted one. An unconditional toggle would get out of step with the trace.
            if (login.registering() != registering) login.switchMode();
            // A theme object of the test's own, so that dark can be set without touching root's
            // colours. It is declared before the engine and the screen, and so outlives the
            // bindings that read it.
            ThemeColors colors;
            colors.setDark(dark);
            QQmlEngine engine;
            QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + "/auth/CustomLoginScreen.qml"));
            ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
            std::unique_ptr<QObject> screen(component.createWithInitialProperties(
                {{"model", QVariant::fromValue<QObject*>(&login)}, {"colors", QVariant::fromValue<QObject*>(&colors)}}));
            ASSERT_TRUE(screen);
            QQuickItem* submit = nullptr;
            for (QQuickItem* item : screen->findChildren<QQuickItem*>()) {
                // The button is found by the label the model gives for the current mode, so the
                // check does not depend on the wording.
                if (item->inherits("QQuickButton") && item->property("text").toString() == login.submitLabel()) submit = item;
            }
            ASSERT_NE(submit, nullptr);
            // The colours are read from the delegates that draw the label and the fill, so this
            // measures what the button shows after its style and state have been applied.
            const QColor text = submit->property("contentItem").value<QObject*>()->property("color").value<QColor>();
            const QColor fill = submit->property("background").value<QObject*>()->property("color").value<QColor>();
            // 4.5 is the WCAG AA minimum for text of normal size.
            EXPECT_GE(contrast(text, fill), 4.5) << text.name().toStdString() << " on " << fill.name().toStdString();
        }
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// Walks the visual tree, parent before children. It follows childItems and not QObject children
// because an item's visual parent need not be its QObject parent, as with a popup's content on the
// window's overlay.
void collectItems(QQuickItem* item, QList<QQuickItem*>& out) {
    out << item;
    for (QQuickItem* child : item->childItems()) collectItems(child, out);
}

// Gives the same one person for whatever is searched. It never suspends, so the result is there as
// soon as the sheet asks.
QCoro::Task<QList<QJsonObject>> danOnServer(QString) {
    co_return QList<QJsonObject>{QJsonObject{{"id", "u-dan"}, {"username", "dan"}, {"display_name", "Dan Kowalski"}}};
}

// The forward sheet over one group chat, with one person on the server, drawn in a window.
struct DrawnForwardSheet {
    // The order matters: the sheet is made from its services, both context properties are set, and
    // only then is the component created, as its QML refers to forwardModel and themeColors by
    // name. The sheet's content is not open yet; a test calls show() on the model for that.
    explicit DrawnForwardSheet(bool dark) {
        colors.setDark(dark);
        ForwardSheetServices services;
        // One group chat, so the sheet has one row and one check box until a search brings in the
        // person.
        services.conversations = [] {
            chat::Chat group;
            group.id = QStringLiteral("g-1");
            group.type = QStringLiteral("group");
            group.name = QStringLiteral("Klasse 8a");
            return std::vector<std::pair<chat::Chat, QString>>{{group, QStringLiteral("Klasse 8a")}};
        };
        services.currentUserId = [] { return std::optional<QString>(QStringLiteral("me")); };
        services.findPeople = danOnServer;
        // Storing a person and fetching avatars do nothing here, so a pick changes only the
        // sheet's own state.
        services.storePerson = [](QJsonObject) {};
        services.syncAvatars = [](QStringList) {};
        sheet = std::make_unique<ForwardSheet>(services, snacks);
        engine.rootContext()->setContextProperty(QStringLiteral("forwardModel"), sheet.get());
        engine.rootContext()->setContextProperty(QStringLiteral("themeColors"), &colors);
        // The wrapper item fills the window, so the sheet has a size to lay itself out in. The URL
        // gives the inline source a place in the resource tree for its error messages and relative
        // names.
        component.setData(R"(import QtQuick
import "qrc:/velm/qml/components"
Item { anchors.fill: parent; ForwardSheetView { model: forwardModel; colors: themeColors } })",
                          QUrl(QStringLiteral("qrc:/velm/qml/forward_sheet_test.qml")));
        window.resize(800, 600);
        // A failed build leaves object null and the constructor carries on. That is why each test
        // asserts object first and prints the component's errors.
        object.reset(component.create());
        if (auto* root = qobject_cast<QQuickItem*>(object.get())) root->setParentItem(window.contentItem());
        window.show();
    }
    // One event can post another: a model change creates rows, and rows trigger a layout. Several
    // passes let such chains run out. It does not sleep, so it cannot be relied on for a long
    // timer.
    void settle() {
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    }
    // Collected anew on each call, because rows are created and deleted between calls and old
    // pointers may dangle.
    QList<QQuickItem*> items() {
        QList<QQuickItem*> out;
        collectItems(window.contentItem(), out);
        return out;
    }
    // Returns the first match in tree order, or null when no item has that name, so callers assert
    // on the result.
    QQuickItem* named(const char* objectName) {
        for (QQuickItem* item : items())
            if (item->objectName() == QLatin1String(objectName)) return item;
        return nullptr;
    }

    // The order of these members is the order of safe teardown read backwards: object, window,
    // component and engine go first, and the sheet, snack bars and colours that the bindings read
    // go last.
    ThemeColors colors;
    SnackBarHost snacks;
    std::unique_ptr<ForwardSheet> sheet;
    QQmlEngine engine;
    QQmlComponent component{&engine};
    QQuickWindow window;
    std::unique_ptr<QObject> object;
};

// The forward sheet's unticked check boxes stand out from the sheet in both themes: the sheet
// sits on the window's overlay, where the app's theme must reach them.
TEST_F(QmlFilesTest, TheForwardCheckBoxesAreReadableInBothThemes) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        DrawnForwardSheet drawn(dark);
        ASSERT_TRUE(drawn.object) << drawn.component.errorString().toStdString();
        // Opens the sheet with nothing ticked, so the box examined below is an unticked one. The
        // callback that would receive the forward request is empty.
        drawn.sheet->show(false, [](ForwardRequest) {});
        drawn.settle();
        int checked = 0;
        for (QQuickItem* box : drawn.items()) {
            if (!box->inherits("QQuickCheckBox") || !box->isVisible()) continue;
            auto* indicator = box->property("indicator").value<QQuickItem*>();
            ASSERT_NE(indicator, nullptr);
            // The border is a grouped property, so its colour is reached through the border
            // object.
            const QColor border = indicator->property("border").value<QObject*>()->property("color").value<QColor>();
            // Drawn over the sheet: the border's own opacity counts.
            const QColor fill = drawn.colors.surface();
            // Blends the border with the sheet behind it, channel by channel. A black border with
            // alpha 0.5 on white gives 0 * 0.5 + 1 * 0.5 = 0.5, a mid grey, and it is that grey
            // whose contrast counts.
            const double a = border.alphaF();
            const QColor seen = QColor::fromRgbF(float(border.redF() * a + fill.redF() * (1 - a)),
                                                 float(border.greenF() * a + fill.greenF() * (1 - a)),
                                                 float(border.blueF() * a + fill.blueF() * (1 - a)));
            ++checked;
            // 3.0 is the WCAG minimum for the parts of a control, lower than the 4.5 asked of
            // text.
            EXPECT_GE(contrast(seen, fill), 3.0) << border.name(QColor::HexArgb).toStdString();
        }
        // The single group chat gives exactly one box. Zero would mean that the loop found nothing
        // and checked nothing.
        EXPECT_EQ(checked, 1);
    }
}

// In the forward sheet's bar the view-once choice sits after the caption field, not over it,
// and a person picked from the server results empties the search field.
TEST_F(QmlFilesTest, TheViewOnceChoiceSitsAfterTheCaptionAndAPickEmptiesTheSearch) {
    DrawnForwardSheet drawn(false);
    ASSERT_TRUE(drawn.object) << drawn.component.errorString().toStdString();
    ForwardSheet& sheet = *drawn.sheet;
    sheet.show(true, [](ForwardRequest) {});
    drawn.settle();
    // Ticked only now: the bar, and the choice in it, turn visible after the sheet opened.
    sheet.toggleConversation(QStringLiteral("g-1"));
    drawn.settle();
    QQuickItem* caption = drawn.named("forwardCaption");
    QQuickItem* send = drawn.named("forwardSend");
    ASSERT_TRUE(caption && send);
    // The choice is identified by elimination: the visible sibling of the caption that is neither
    // the caption nor the send button. Another visible item in that bar would be mistaken for it.
    QQuickItem* toggle = nullptr;
    for (QQuickItem* sibling : caption->parentItem()->childItems())
        if (sibling != caption && sibling != send && sibling->isVisible()) toggle = sibling;
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->width(), 24);
    // Caption and choice have the same parent, so their x values share an origin and can be
    // compared directly. The choice must start at or after the caption's right edge and end at or
    // before the send button.
    EXPECT_GE(toggle->x(), caption->x() + caption->width()) << "over the caption at " << toggle->x();
    EXPECT_LE(toggle->x() + toggle->width(), send->x());

    QQuickItem* search = drawn.named("forwardSearch");
    ASSERT_NE(search, nullptr);
    // The field's text and the sheet's query are set separately, so the search does not depend on
    // how the field passes typing on. The text has to be there for the last check, which wants to
    // see it emptied.
    search->setProperty("text", QStringLiteral("dan"));
    sheet.setQuery(QStringLiteral("dan"));
    drawn.settle();
    QQuickItem* person = nullptr;
    for (QQuickItem* item : drawn.items())
        if (item->inherits("QQuickItemDelegate") && item->property("modelData").toMap().value("username").toString() == u"dan")
            person = item;
    ASSERT_NE(person, nullptr);
    // Emits the signal directly, so the row need not be scrolled into view or hit by a pointer.
    QMetaObject::invokeMethod(person, "clicked");
    drawn.settle();
    // The group ticked earlier and the person just picked make two, which shows that a pick adds
    // to the selection and does not replace it.
    EXPECT_EQ(sheet.targetCount(), 2);
    EXPECT_EQ(search->property("text").toString(), QString());
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// A list row's "Draft: " mark, in the error colour, stays readable on the list's surface.
TEST_F(QmlFilesTest, TheDraftMarkIsReadableInBothThemes) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + "/conversations/ChatListTile.qml"));
        ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
        std::unique_ptr<QObject> tile(component.createWithInitialProperties(
            {{"title", QStringLiteral("Ada")}, {"draft", QStringLiteral("see you at")},
             {"colors", QVariant::fromValue<QObject*>(&colors)}}));
        ASSERT_TRUE(tile);
        QObject* mark = nullptr;
        // Matches the mark exactly, trailing space included. The draft's own words are in another
        // item or the comparison would fail.
        for (QQuickItem* item : tile->findChildren<QQuickItem*>())
            if (item->property("text").toString() == QStringLiteral("Draft: ")) mark = item;
        ASSERT_NE(mark, nullptr);
        const QColor text = mark->property("color").value<QColor>();
        // Pins the mark to the theme's error colour first. The contrast below is then a statement
        // about that colour, and a failure there is cured in the theme, not in the row.
        EXPECT_EQ(text, colors.error());
        // Checked on both the surface and the background colour, so the mark stays readable
        // whichever of the two lies behind the row.
        for (const QColor& fill : {colors.surface(), colors.background()})
            EXPECT_GE(contrast(text, fill), 4.5) << text.name().toStdString() << " on " << fill.name().toStdString();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// A list row reused for another chat draws that chat's kind of disc alone: a person's
// initial comes back after a group or the notes chat had the row.
TEST_F(QmlFilesTest, AReusedRowDrawsOnlyItsOwnChatsKindOfDisc) {
    QQmlEngine engine;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + "/conversations/ChatListTile.qml"));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    // One tile is kept for all cases, as a list does when it reuses a row. A new tile for each
    // case would not show whether traces of the previous chat remain.
    std::unique_ptr<QObject> tile(component.createWithInitialProperties(
        {{"title", QStringLiteral("Ada")}, {"avatarInitial", QStringLiteral("A")}, {"colors", root.property("colors")}}));
    ASSERT_TRUE(tile);
    // The kinds of disc the row shows, and the initial a person's shows.
    const auto shownDiscs = [&] {
        QStringList kinds;
        for (QQuickItem* item : tile->findChildren<QQuickItem*>()) {
            // isVisible also takes the parents into account, so a disc inside a hidden container
            // does not count as shown.
            if (!item->isVisible()) continue;
            const QString type = QString::fromLatin1(item->metaObject()->className());
            // The class name of a type written in QML is its file name followed by an underscore
            // and a generated suffix. Including the underscore keeps a type whose name merely
            // starts with "UserAvatar" from matching.
            for (const char* kind : {"UserAvatar", "GroupAvatar", "NoteToSelfAvatar"})
                if (type.startsWith(QLatin1String(kind) + QLatin1Char('_'))) kinds << QString::fromLatin1(kind);
            if (item->objectName() == QStringLiteral("userAvatarInitials"))
                kinds << item->property("initials").toString();
        }
        return kinds;
    };
    struct Case {
        const char* chat;
        bool notes;
        bool group;
        QStringList shown;
    };
    // The order is the test: a person, then the two kinds that hide the initial, then a person
    // again. A binding that was broken by the changes in between fails in the last case, where "A"
    // must be back.
    const Case cases[] = {
        {"a person", false, false, {"UserAvatar", "A"}},
        {"a group", false, true, {"GroupAvatar"}},
        {"the notes chat", true, false, {"NoteToSelfAvatar"}},
        {"a person again", false, false, {"UserAvatar", "A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chat);
        // Both properties are set in each case, so nothing of the previous case is left in the one
        // that does not apply.
        tile->setProperty("isNoteToSelf", c.notes);
        tile->setProperty("groupAvatar", QVariant::fromValue<QObject*>(c.group ? &groupAvatar : nullptr));
        EXPECT_EQ(shownDiscs(), c.shown);
    }
    tile.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// Every filled button of every screen, in both themes: its label stays readable on its fill.
TEST_F(QmlFilesTest, EveryFilledButtonIsReadableInBothThemes) {
    const QStringList files = test::qmlFiles();
    int checked = 0;
    for (const bool dark : {false, true}) {
        ThemeColors colors;
        colors.setDark(dark);
        for (const QString& file : files) {
            SCOPED_TRACE(file.toStdString() + (dark ? " dark" : " light"));
            // The colours are swapped for the test's own only where the file takes them. Adding
            // the key to other files would set a property they do not declare.
            QVariantMap properties = propertiesFor(file);
            if (properties.contains(QStringLiteral("colors")))
                properties.insert(QStringLiteral("colors"), QVariant::fromValue<QObject*>(&colors));
            QQmlEngine engine;
            QQuickWindow window;
            QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QLatin1Char('/') + file));
            ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
            std::unique_ptr<QObject> object(component.createWithInitialProperties(properties));
            ASSERT_TRUE(object);
            auto* item = qobject_cast<QQuickItem*>(object.get());
            // A popup or a plain object is not an item and cannot be placed in the window this
            // way, so this test passes it over.
            if (!item) continue;
            item->setParentItem(window.contentItem());
            window.resize(800, 600);
            window.show();
            QCoreApplication::processEvents();
            for (QQuickItem* button : item->findChildren<QQuickItem*>()) {
                if (!button->inherits("QQuickAbstractButton") || !button->isVisible() || !button->isEnabled()) continue;
                auto* background = button->property("background").value<QObject*>();
                auto* content = button->property("contentItem").value<QObject*>();
                // A button drawn without a background or content item has no pair of colours to
                // compare.
                if (!background || !content) continue;
                const QColor fill = background->property("color").value<QColor>();
                const QColor text = content->property("color").value<QColor>();
                // A missing colour property reads as an invalid colour, and a translucent fill
                // shows what lies behind it, so neither gives a meaningful ratio. Only opaque
                // fills with a readable text colour are judged.
                if (!fill.isValid() || fill.alpha() < 255 || !text.isValid()) continue;
                ++checked;
                EXPECT_GE(contrast(text, fill), 4.5)
                    << button->property("text").toString().toStdString() << ": " << text.name().toStdString()
                    << " on " << fill.name().toStdString();
            }
        }
    }
    // The filters above drop many buttons. This makes sure that they did not drop all of them.
    EXPECT_GT(checked, 0);
}

// The composer's "Attach file" opens Qt's own file dialog, whose QML needs modules of its
// own (the folder list): without them Qt crashes on the first open.
TEST_F(QmlFilesTest, TheComposersFileDialogOpensWithoutAWarning) {
    qtWarnings.clear();
    QQmlEngine engine;
    QQuickWindow window;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QStringLiteral("/chat/MessageInput.qml")));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    std::unique_ptr<QObject> object(component.createWithInitialProperties(propertiesFor(QStringLiteral("chat/MessageInput.qml"))));
    ASSERT_TRUE(object);
    qobject_cast<QQuickItem*>(object.get())->setParentItem(window.contentItem());
    window.resize(800, 600);
    window.show();
    QObject* dialog = nullptr;
    // The dialog is not a visual item, so it is looked for among the QObject children.
    for (QObject* child : object->findChildren<QObject*>()) {
        if (child->inherits("QQuickFileDialog")) dialog = child;
    }
    ASSERT_TRUE(dialog);
    // Opening is what loads the dialog's QML, so events must run before it is rejected. Rejecting
    // closes it without a chosen file.
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "open"));
    QCoreApplication::processEvents();
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "reject"));
    QCoreApplication::processEvents();
    // Destroyed before the check, so that warnings from tearing down the dialog count as well.
    object.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The attachment menu closes as its Gallery or Document opens the file dialog: the dialog
// must outlive the menu, or the file picked in it reaches nobody.
TEST_F(QmlFilesTest, AFilePickedFromTheAttachmentMenuArrivesAfterTheMenuClosed) {
    QQmlEngine engine;
    QQuickWindow window;
    QQmlComponent component(&engine,
                            QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QStringLiteral("/chat/ComposerPanelArea.qml")));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    std::unique_ptr<QObject> object(component.createWithInitialProperties(propertiesFor(QStringLiteral("chat/ComposerPanelArea.qml"))));
    ASSERT_TRUE(object);
    qobject_cast<QQuickItem*>(object.get())->setParentItem(window.contentItem());
    window.resize(800, 600);
    window.show();
    // This is the same panels object that propertiesFor hands to the view through the composer
    // extras, so showing the attachment options here makes the view build its menu.
    auto* panels = chatScreen.property("composerExtras").value<QObject*>()->property("panels").value<QObject*>();
    ASSERT_TRUE(QMetaObject::invokeMethod(panels, "showAttachmentOptions"));
    QCoreApplication::processEvents();
    QQuickItem* menu = nullptr;
    for (QQuickItem* child : object->findChildren<QQuickItem*>()) {
        // The menu is created from its own QML file, so its class name starts with that file's
        // name.
        if (QString::fromLatin1(child->metaObject()->className()).startsWith(QLatin1String("AttachmentPanel"))) menu = child;
    }
    ASSERT_TRUE(menu);
    // Calls the menu's QML function as a tap on the entry would. The argument is wrapped in a
    // QVariant because that is how Qt exposes an untyped parameter of a QML function.
    ASSERT_TRUE(QMetaObject::invokeMethod(menu, "choose", Q_ARG(QVariant, QStringLiteral("Document"))));
    QCoreApplication::processEvents();
    // processEvents leaves pending deleteLater requests alone, so they are delivered by hand. Only
    // then is the closed menu really gone and the test meaningful.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(panels->property("shownPanel").toString(), QString());
    // A QPointer turns null when its object is deleted, so the last check on it can tell whether
    // the dialog survived being accepted.
    QPointer<QObject> dialog;
    for (QObject* child : object->findChildren<QObject*>()) {
        // The view may hold more than one file dialog. The title tells the one for documents
        // apart.
        if (child->inherits("QQuickFileDialog") && child->property("title").toString() == u"Document") dialog = child;
    }
    ASSERT_TRUE(dialog) << "the document dialog went with the menu";
    // Accepting it reaches a live menu view-model, not a deleted panel.
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog);
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
    object.reset();
}

// A row's bubble is made anew when its message changes (an upload's progress, a status):
// the picture must follow the new bubble, never keep the old one's deleted item.
TEST_F(QmlFilesTest, AMediaRowFollowsItsNewBubble) {
    qtWarnings.clear();
    QQmlEngine engine;
    QQuickWindow window;
    // Held by pointer so that it can be deleted in the middle of the test while the view is still
    // alive.
    auto first = std::make_unique<MessageBubbleViewModel>(failedImageRow(), BubbleTheme{});
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QStringLiteral("/chat/MediaBubbles.qml")));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    std::unique_ptr<QObject> object(component.createWithInitialProperties({{"bubble", QVariant::fromValue<QObject*>(first.get())}}));
    ASSERT_TRUE(object);
    auto* media = qobject_cast<QQuickItem*>(object.get());
    media->setParentItem(window.contentItem());
    window.resize(800, 600);
    window.show();
    QCoreApplication::processEvents();
    // Returns the item model that the drawn picture is bound to, or null when no picture is drawn.
    const auto shownTile = [&]() -> QObject* {
        for (QQuickItem* child : media->findChildren<QQuickItem*>()) {
            if (QString::fromLatin1(child->metaObject()->className()).startsWith(QLatin1String("ImageMessageBubble")))
                return child->property("item").value<QObject*>();
        }
        return nullptr;
    };
    // The first media item of a bubble. value(0) gives null for an empty list where at(0) would
    // fail.
    const auto tileOf = [](QObject* bubble) { return bubble->property("mediaBubbles").value<QList<QObject*>>().value(0); };
    // Without this, a bubble with no media and a view with no picture would compare equal as two
    // nulls.
    ASSERT_TRUE(tileOf(first.get()));
    EXPECT_EQ(shownTile(), tileOf(first.get()));

    // The same message in its next state, as when a failed upload is tried again: the id stays and
    // only the two status fields change.
    MessageBubbleParams uploading = failedImageRow();
    uploading.message.status = QStringLiteral("sending");
    uploading.message.uploadStatus = QStringLiteral("uploading");
    MessageBubbleViewModel second(uploading, BubbleTheme{});
    // The view gets the new bubble before the old one is deleted, and no events run in between. A
    // picture that still held the old item would then be reading a deleted object.
    object->setProperty("bubble", QVariant::fromValue<QObject*>(&second));
    first.reset();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the old picture goes
    EXPECT_EQ(shownTile(), tileOf(&second));
    // The second bubble is a local declared after the view and would be destroyed before it, so
    // the view is released by hand first.
    object.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// A refused own upload draws its reason in the image, video and document bubbles; a
// technical failure text stays out of the bubble.
TEST_F(QmlFilesTest, AFailedUploadDrawsItsReason) {
    qtWarnings.clear();
    const QString reason = QStringLiteral("The video (150.0 MB) exceeds the maximum of 50 MB.");
    // Each case names a bubble file, the message type, the upload error and whether its text
    // should appear. The refusal must be drawn in all three bubbles, and the last two rows carry
    // technical texts that must not be.
    const struct {
        const char* file;
        const char* type;
        QString error;
        bool shown;
    } cases[] = {
        {"chat/ImageMessageBubble.qml", "image", reason, true},
        {"chat/VideoMessageBubble.qml", "video", reason, true},
        {"chat/DocumentMessageBubble.qml", "document", reason, true},
        {"chat/ImageMessageBubble.qml", "image", QStringLiteral("Post-upload processing failed: PostgrestError: x"), false},
        {"chat/DocumentMessageBubble.qml", "document", QStringLiteral("Insert retry failed: boom"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.error.toStdString());
        MediaItemInputs in = failedAs(QString::fromLatin1(c.type));
        in.message.uploadError = c.error;
        std::unique_ptr<QObject> item;
        // Documents have a view model of their own, while images and videos share one. The common
        // QObject pointer lets the rest of the loop treat them alike.
        if (std::string(c.type) == "document") item = std::make_unique<DocumentBubbleViewModel>(in);
        else item = std::make_unique<MediaItemViewModel>(in);
        QQmlEngine engine;
        QQuickWindow window;
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QLatin1Char('/') +
                                              QString::fromLatin1(c.file)));
        ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
        std::unique_ptr<QObject> object(component.createWithInitialProperties({{"item", QVariant::fromValue(item.get())}}));
        ASSERT_TRUE(object);
        auto* view = qobject_cast<QQuickItem*>(object.get());
        view->setParentItem(window.contentItem());
        window.resize(800, 600);
        window.show();
        QCoreApplication::processEvents();
        int drawn = 0;
        for (QQuickItem* child : view->findChildren<QQuickItem*>()) {
            // A Label derives from Text, so this one class covers both.
            if (!child->inherits("QQuickText") || !child->isVisible()) continue;
            const QString text = child->property("text").toString();
            if (text == c.error) ++drawn;
            // The exact comparison above would miss a technical text drawn inside a longer
            // sentence. These two fragments catch it wherever it appears.
            EXPECT_FALSE(text.contains(QStringLiteral("PostgrestError")) || text.contains(QStringLiteral("boom")));
        }
        // Exactly one when the reason is due, so a reason drawn twice in a bubble also fails.
        EXPECT_EQ(drawn, c.shown ? 1 : 0);
        object.reset();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// A failure's bar is drawn on the theme's error colour, a success's on green, a partial
// result's on orange; a plain bar keeps the neutral fill.
TEST_F(QmlFilesTest, ASnackBarIsFilledByItsTone) {
    QQmlEngine engine;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QStringLiteral("/shell/SnackBarView.qml")));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    SnackBarHost& host = root.snackBars();
    std::unique_ptr<QObject> bar(component.createWithInitialProperties(
        {{"host", QVariant::fromValue<QObject*>(&host)}, {"colors", root.property("colors")}}));
    ASSERT_TRUE(bar);
    auto* colors = root.property("colors").value<QObject*>();
    // Reads the bar's colour at each call. The bar's bindings follow the host's signals at once,
    // so no events need to run between show() and the reading.
    const auto fill = [&]() { return bar->property("color").value<QColor>(); };
    // Each show() replaces the message before it without waiting for its time to run out, so the
    // colours are checked in sequence on one bar.
    host.show(QStringLiteral("Failed to forward message"), 2000, SnackTone::Error);
    EXPECT_EQ(fill(), colors->property("error").value<QColor>());
    host.show(QStringLiteral("Message forwarded successfully"), 2000, SnackTone::Success);
    EXPECT_EQ(fill(), QColor(0x4C, 0xAF, 0x50));
    host.show(QStringLiteral("Forwarded to 1, failed 1"), 2000, SnackTone::Warning);
    EXPECT_EQ(fill(), QColor(0xFF, 0x98, 0x00));
    host.show(QStringLiteral("Message copied"), 2000);
    // The plain bar is only required to differ from the error colour. Its exact fill is left to
    // the theme.
    EXPECT_NE(fill(), colors->property("error").value<QColor>());
    // The host belongs to root, so the last message is taken down before the bar goes.
    host.hide();
}

// The component's item of that size in a shown window of that size; none when it did not build.
std::unique_ptr<QObject> shownInWindow(QQmlComponent& component, QQuickWindow& window, const QVariantMap& properties,
                                       QSize itemSize, QSize windowSize) {
    // The caller owns the returned view and must declare it after the engine and window, so that
    // it is destroyed before them.
    std::unique_ptr<QObject> object(component.createWithInitialProperties(properties));
    auto* item = qobject_cast<QQuickItem*>(object.get());
    // Covers both a failed build, where the object is null, and a root that is not an item.
    // Callers assert on the result.
    if (!item) return nullptr;
    item->setParentItem(window.contentItem());
    // Nothing anchors the item to the window, so it gets its size by hand. That lets a view be
    // smaller than the window it is in.
    item->setSize(itemSize);
    window.resize(windowSize);
    window.show();
    QCoreApplication::processEvents();
    return object;
}

// The root view makes the dialog service's dialog when the first one opens and the snack
// bar when the first shows, and reads their files only then: the dialog opens centred over
// the window with its buttons, a tap on one answers it, and the next dialog opens in the same
// view; the bar shows its text centred at the window's foot.
TEST_F(QmlFilesTest, TheRootViewsDialogAndSnackBarAreMadeWhenTheFirstOpens) {
    qtWarnings.clear();
    QQmlEngine engine;
    // Attached to the engine before anything is loaded, so that it can tell which files have been
    // read since the start.
    test::ReadQmlFiles read(engine);
    QQuickWindow window;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QStringLiteral("/shell/RootView.qml")));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    std::unique_ptr<QObject> view =
        shownInWindow(component, window, propertiesFor(QStringLiteral("shell/RootView.qml")), QSize(800, 600), QSize(800, 600));
    ASSERT_TRUE(view);
    // With the view at the window's origin, scene coordinates equal window coordinates, which is
    // what the simulated clicks need.
    const auto centreOf = [](QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); };
    EXPECT_EQ(root.navigator().windowWidth(), 800) << "screens opened from C++ know the window's width";
    EXPECT_EQ(view->findChild<QObject*>(QStringLiteral("dialogView")), nullptr) << "no dialog before the first";
    for (const char* file : {"DialogView.qml", "BlockScopeSelector.qml", "ReportDialogContent.qml", "SnackBarView.qml"})
        EXPECT_FALSE(read.read(QLatin1String(file))) << file << " is read with the first dialog or bar, not at the start";
    // Remembers the dialog object of the first round, so that the second round can prove it is the
    // same one.
    QObject* first = nullptr;
    // The order of the answers does not matter to the dialog. Two different ones show that the
    // answer follows the button clicked and is not a fixed value.
    for (const QString& answer : {QStringLiteral("Yes"), QStringLiteral("No")}) {
        SCOPED_TRACE(answer.toStdString());
        test::PendingTask<std::optional<QString>> asking(root.dialogs().ask(
            DialogRequest{QStringLiteral("Leave?"), QStringLiteral("Sure?"), QStringList{"No", "Yes"}, true}));
        QObject* dialog = nullptr;
        ASSERT_TRUE(test::waitUntil(
            [&] {
                // Rendering a frame on each try keeps layout and transitions moving without
                // depending on when the platform would paint.
                window.grabWindow();
                dialog = view->findChild<QObject*>(QStringLiteral("dialogView"));
                // "opened" turns true only when the opening transition has finished, so the
                // positions measured below are final.
                return dialog && dialog->property("opened").toBool();
            },
            3000));
        if (!first) first = dialog;
        EXPECT_TRUE(read.read(QStringLiteral("DialogView.qml")));
        EXPECT_EQ(dialog, first) << "the view made once is kept";
        EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Leave?"));
        auto* background = dialog->property("background").value<QQuickItem*>();
        ASSERT_NE(background, nullptr);
        // The window is 800 by 600, so its centre is 400, 300. The tolerance of 2 allows for
        // rounding to whole pixels.
        EXPECT_NEAR(centreOf(background).x(), 400, 2);
        EXPECT_NEAR(centreOf(background).y(), 300, 2);
        QQuickItem* button = test::dialogButton(*dialog, answer);
        ASSERT_NE(button, nullptr);
        // A real click at the button's place in the window, so a button that is covered or
        // misplaced fails even though it exists.
        QTest::mouseClick(&window, Qt::LeftButton, {}, centreOf(button).toPoint());
        ASSERT_TRUE(asking.wait(3000));
        EXPECT_EQ(asking.value().value_or(QString()), answer);
        // The handle is 0 when no dialog is open, so the next round starts from a closed state.
        EXPECT_EQ(root.dialogs().currentHandle(), 0);
    }

    // Its text's item, shown.
    const std::function<QQuickItem*(QQuickItem*)> shownText = [&](QQuickItem* item) -> QQuickItem* {
        for (QQuickItem* child : item->childItems()) {
            // A hidden item hides its children too, so its whole branch is skipped.
            if (!child->isVisible()) continue;
            if (child->property("text").toString() == QStringLiteral("Saved")) return child;
            if (QQuickItem* found = shownText(child)) return found;
        }
        return nullptr;
    };
    // Makes sure that the text is not there beforehand, since otherwise the wait below would prove
    // nothing.
    EXPECT_EQ(shownText(window.contentItem()), nullptr);
    root.snackBars().show(QStringLiteral("Saved"));
    QQuickItem* text = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            window.grabWindow();
            return (text = shownText(window.contentItem())) != nullptr;
        },
        3000));
    EXPECT_NEAR(centreOf(text).x(), 400, 2);
    EXPECT_GT(centreOf(text).y(), 500) << "at the window's foot";
    // The text's lower edge must stay above 600 - 24 + 1 = 577: a margin of 24 at the window's
    // foot with one pixel of slack for rounding.
    EXPECT_LT(text->mapToScene(QPointF(0, text->height())).y(), 600 - 24 + 1);
    root.snackBars().hide();
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// A sideways drag on a voice note's waveform holds swipe-to-reply back until it ends; a
// press alone never does.
TEST_F(QmlFilesTest, AWaveformDragHoldsSwipeToReplyBackUntilItEnds) {
    qtWarnings.clear();
    QQmlEngine engine;
    QQuickWindow window;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QStringLiteral("/chat/VoiceWaveform.qml")));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    std::unique_ptr<QObject> object =
        shownInWindow(component, window, {{"item", QVariant::fromValue<QObject*>(&voiceItem)}}, QSize(300, 32), QSize(400, 100));
    ASSERT_TRUE(object);
    auto* strip = qobject_cast<QQuickItem*>(object.get());
    // The waveform is 32 high, so y = 16 is its middle, and x = 60 leaves 240 to the right for the
    // drag.
    const QPoint start = strip->mapToScene(QPointF(60, 16)).toPoint();
    QTest::mousePress(&window, Qt::LeftButton, {}, start);
    EXPECT_FALSE(SwipeToReply::voiceWaveformDragging()) << "a press is a tap until the pointer moves";
    // Moves in steps of 10 up to 90, from x = 60 to x = 150, which stays inside the strip's 300.
    // Several small moves resemble a hand and carry the pointer well past the distance at which a
    // press becomes a drag.
    for (int dx = 10; dx <= 90; dx += 10) QTest::mouseMove(&window, start + QPoint(dx, 0));
    EXPECT_TRUE(SwipeToReply::voiceWaveformDragging());
    QTest::mouseRelease(&window, Qt::LeftButton, {}, start + QPoint(90, 0));
    // The state is read through a static function and so is shared by all rows. If it stayed on
    // after the release, swiping would be held back elsewhere too.
    EXPECT_FALSE(SwipeToReply::voiceWaveformDragging());
    object.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The announcement pager follows a pointer dragged sideways across its page, as a hand
// moves a mouse: past half a page the next announcement is the current one, in the
// segments too, and a drag back returns to the first.
TEST_F(QmlFilesTest, TheAnnouncementPagerFollowsASidewaysDrag) {
    qtWarnings.clear();
    AnnouncementDetailServices services;
    services.senderLabel = [](const QString&) { return std::optional<QString>(QStringLiteral("Alice")); };
    // A pager of the test's own, separate from the fixture's, opened at "m1" so that it starts on
    // the first announcement.
    AnnouncementDetailScreen pager({QStringLiteral("c1"), QStringLiteral("m1"), {}, false, {}, {}, {}}, services);
    std::vector<chat::Message> rows;
    // Three announcements, so that the second one has a neighbour on both sides and a drag that
    // goes too far would show up as index 2.
    for (const char* id : {"m1", "m2", "m3"}) {
        chat::Message m;
        m.id = QString::fromLatin1(id);
        m.conversationId = QStringLiteral("c1");
        m.senderId = QStringLiteral("u1");
        m.content = QStringLiteral("Announcement ") + m.id;
        m.isAnnouncement = true;
        m.createdAt = core::DateTime::nowUtc();
        rows.push_back(m);
    }
    pager.setAnnouncements(rows);
    QQmlEngine engine;
    QQuickWindow window;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() +
                                          QStringLiteral("/chat/AnnouncementDetailScreen.qml")));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    std::unique_ptr<QObject> object =
        shownInWindow(component, window, {{"model", QVariant::fromValue<QObject*>(&pager)}}, QSize(400, 600), QSize(400, 600));
    ASSERT_TRUE(object);
    // Presses, moves in steps of 16 in the direction of the target, and releases exactly at the
    // target. From 340 to 60 the moves go from 324 down to 68, seventeen of them, and the release
    // covers the last 8.
    const auto drag = [&](int from, int to) {
        const int y = 400;
        QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(from, y));
        const int step = from < to ? 16 : -16;
        for (int x = from + step; step > 0 ? x <= to : x >= to; x += step) QTest::mouseMove(&window, QPoint(x, y));
        QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(to, y));
    };
    ASSERT_EQ(pager.currentIndex(), 0);
    // 280 of the page's 400 pixels, well over the half page that turns it.
    drag(340, 60);
    EXPECT_EQ(pager.currentIndex(), 1);
    // The same distance the other way, so it must undo exactly one step.
    drag(60, 340);
    EXPECT_EQ(pager.currentIndex(), 0);
    object.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace
}  // namespace velm::app

namespace velm::app {
namespace {

// A voice or document bubble takes its share of the window, at most about 42 letters of
// body text held between 280 and 460; a narrow window still gives a narrower bubble.
TEST_F(QmlFilesTest, AMediaBubbleIsAsWideAsItsShareAndAboutFortyTwoLetters) {
    QQmlEngine engine;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QStringLiteral("/chat/MediaBubbleWidth.qml")));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    // A new rule object for each pair of values. A build failure gives -1, which no expectation
    // below accepts.
    const auto widthFor = [&](double factor, double windowWidth) {
        std::unique_ptr<QObject> rule(component.createWithInitialProperties({{"factor", factor}, {"windowWidth", windowWidth}}));
        return rule ? rule->property("maxWidth").toDouble() : -1.0;
    };
    // 0.7 * 300 = 210, below the lower limit of 280. The limit applies to the text-based width and
    // not to the share, so the result stays 210 and the bubble fits the narrow window.
    EXPECT_DOUBLE_EQ(widthFor(0.7, 300), 210) << "below the text part's floor";
    for (const double factor : {0.7, 0.78}) {
        // At 4000 the shares are 2800 and 3120, far beyond the upper limit, so the text-based
        // width decides. It depends on the font in use, which is why only the range of 280 to 460
        // is checked.
        const double wide = widthFor(factor, 4000);
        EXPECT_GE(wide, 280);
        EXPECT_LE(wide, 460);
    }
}

}  // namespace
}  // namespace velm::app
