#include "velm_chat/services/transfer/account_media_move.h"

#include "velm_chat/database/tables/sticker_packs_table.h"
#include "velm_chat/database/tables/stickers_table.h"
#include "velm_chat/models/chat_selection.h"
#include "velm_chat/models/voice_draft.h"
#include "velm_chat/services/chats/chat_management_service.h"
#include "velm_chat/services/chats/message_retention_service.h"
#include "velm_chat/services/data/account_local_files.h"
#include "velm_chat/services/media/sticker_service.h"
#include "velm_chat/services/messaging/pending_message_queue.h"
#include "velm_chat/services/messaging/temporary_file_holds.h"
#include "velm_chat/services/transfer/account_folder_privacy.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "tests/support/file_mode.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

// Two accounts of one machine in one group: the group's messages have the same ids in both
// databases, and so had their files when every account shared one media folder.
class AccountMediaTest : public DataServiceTest {
protected:
    AccountMediaTest() { run(chat::MediaPathResolver::initialize()); }
    QString support() const { return dirs.folders()->applicationSupport(); }
    static QString touch(const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write("jpeg bytes");
        return path;
    }
    void signInAs(const QString& owner) {
        signOut();
        run(chat::ChatSession::install(chat::AccountId(owner), chat::SessionOwner::host));
    }
    void addMedia(int n, const QString& chat, const QString& stored) {
        auto m = message(n, chat, kOwnerB);
        m.type = QStringLiteral("image");
        m.mediaPath = stored;
        db().insert(m);
    }
    // The group and a direct chat, each with a picture; the group's reached both accounts.
    void seed() {
        db().createChat(direct(kChat1, kOwnerB));
        db().createChat(direct(kChat2, testId('p', 2)));  // one direct chat per peer
        addMedia(1, kChat1, "cached_images/image_m1.jpg");
        addMedia(2, kChat2, "cached_images/image_m2.jpg");
    }
    QStringList rows() {
        QStringList ids;
        for (const auto& row : db().select("SELECT id FROM messages ORDER BY id")) ids << row.at(0).toText();
        return ids;
    }
    QString mediaOf(const QString& owner, const QString& rest) const {
        return chat::MediaPathResolver::accountMediaPath(chat::AccountId(owner)) + "/" + rest;
    }
};

// The fault: every account's files lay in one folder named by message id, and the "still
// used" check read one database, so A's clear took B's picture.
TEST_F(AccountMediaTest, OneAccountsClearDeleteAndSweepLeaveTheOthersFilesAndRows) {
    const QString ownerC = QStringLiteral("33333333-3333-4333-8333-333333333333");
    const QString groupFile = touch(support() + "/cached_images/image_m1.jpg");
    touch(support() + "/cached_images/image_m2.jpg");
    touch(support() + "/temp_uploads/" + testId('m', 2) + ".enc");
    seed();
    signInAs(ownerC);
    db().createChat(direct(kChat1, kOwnerB));
    addMedia(1, kChat1, support() + "/cached_images/image_m1.jpg");  // a stale absolute form

    // A moves first: the shared copy stays for C, who has not started since the upgrade.
    signInAs(kOwnerA);
    EXPECT_EQ(run(chat::AccountMediaMove::run(chat::ChatSession::current())), 3);
    EXPECT_TRUE(QFileInfo::exists(groupFile));
    EXPECT_EQ(chat::MediaPathResolver::resolve("cached_images/image_m1.jpg"), mediaOf(kOwnerA, "cached_images/image_m1.jpg"));
    EXPECT_TRUE(QFileInfo::exists(mediaOf(kOwnerA, "temp_uploads/" + testId('m', 2) + ".enc")));
    EXPECT_EQ(run(chat::AccountMediaMove::run(chat::ChatSession::current())), 0) << "once";

    // C moves last: the shared folders go, each account keeps its own copy.
    signInAs(ownerC);
    EXPECT_EQ(run(chat::AccountMediaMove::run(chat::ChatSession::current())), 1);
    EXPECT_FALSE(QFileInfo::exists(support() + "/cached_images"));
    EXPECT_EQ(chat::MediaPathResolver::resolve(support() + "/cached_images/image_m1.jpg"),
              mediaOf(ownerC, "cached_images/image_m1.jpg"));
    const QStringList cRows = rows();

    // A clears the group, deletes every chat and sweeps; C loses nothing.
    signInAs(kOwnerA);
    chat::ChatManagementService management{service()};
    run(management.clearChat(kChat1));
    run(management.deleteChatsFiltered(chat::ChatSelection(chat::ChatSelectionMode::all, {})));
    db().createChat(direct(kChat1, kOwnerB));
    auto old = message(3, kChat1, kOwnerB);
    old.type = QStringLiteral("image");
    old.mediaPath = QStringLiteral("cached_images/image_m1.jpg");
    old.createdAt = core::DateTime::nowUtc().addSeconds(-3 * 24 * 3600);
    db().insert(old);
    db().upsertGlobalRetentionRule("clear", 1, "{\"categories\":[\"media\"]}", std::nullopt);
    chat::MessageRetentionService retention{service()};
    run(retention.sweepDue());
    EXPECT_TRUE(rows().isEmpty()) << rows().join(",").toStdString();
    EXPECT_FALSE(QFileInfo::exists(mediaOf(kOwnerA, "cached_images/image_m2.jpg"))) << "A's own files went";

    signInAs(ownerC);
    EXPECT_TRUE(QFileInfo::exists(mediaOf(ownerC, "cached_images/image_m1.jpg")));
    EXPECT_EQ(rows(), cRows);
}

TEST_F(AccountMediaTest, EachAccountHasItsOwnPrivateTemporaryFolder) {
    const QString root = chat::MediaPathResolver::temporaryRootPath();
    const QString a = chat::MediaPathResolver::cachePath();
    EXPECT_EQ(a, root + "/" + kOwnerA);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(a).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(root).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(chat::MediaPathResolver::resolve("cache:x.jpg"), a + "/x.jpg");
    EXPECT_TRUE(chat::MediaPathResolver::isTemporaryCopy(touch(a + "/x.jpg")));

    signInAs(kOwnerB);
    EXPECT_EQ(chat::MediaPathResolver::cachePath(), root + "/" + kOwnerB);
    EXPECT_FALSE(chat::MediaPathResolver::isTemporaryCopy(a + "/x.jpg")) << "another account's";
    EXPECT_FALSE(chat::MediaPathResolver::isOwnMediaFile(a + "/x.jpg"));
    EXPECT_THROW(chat::MediaPathResolver::resolve(a + "/x.jpg"), chat::UnsafeMediaPath);
    chat::MediaPathResolver::emptyAccountTemporaryFolder(chat::AccountId(kOwnerA));
    EXPECT_FALSE(QFileInfo::exists(a));
}

// The fault: a send removed only its compressed copy, so an edited picture or a log slice
// stayed until sign-out; removing each file when a send of it ends instead took it from a
// send still queued, or from the failed row whose resend reads it.
TEST_F(AccountMediaTest, ATemporaryFileGoesWithItsLastHolderAndNeverWhileARowOrTheQueueNamesIt) {
    const QString folder = chat::MediaPathResolver::cachePath();
    db().createChat(direct(kChat1, kOwnerB));
    struct Case {
        const char* name;
        const char* namedBy;  // "", "row" or "queue"
    };
    const Case cases[] = {{"slice.txt", ""}, {"velm_edit_1.jpg", "row"}, {"camera_1.jpg", "queue"}};
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = touch(folder + "/" + c.name);
        const QString named = QString::fromLatin1(c.namedBy);
        if (named == u"row") {
            auto failed = message(++n, kChat1, kOwnerA);
            failed.type = QStringLiteral("image");
            failed.status = QStringLiteral("failed");
            failed.mediaPath = QStringLiteral("cache:") + c.name;
            db().insert(failed);
        } else if (named == u"queue") {
            chat::PendingQueueEntry entry;
            entry.messageId = testId('m', ++n);
            entry.type = QStringLiteral("image");
            entry.mediaPath = file;
            chat::pending_message_queue::append(entry);
        }
        auto queued = chat::temporary_files::hold(file);
        auto running = chat::temporary_files::hold(file);
        ASSERT_TRUE(queued && running);
        EXPECT_EQ(chat::temporary_files::holdCount(file), 2);
        running.reset();
        EXPECT_TRUE(QFileInfo::exists(file)) << "the queued send still reads it";
        queued.reset();
        EXPECT_EQ(chat::temporary_files::holdCount(file), 0);
        EXPECT_EQ(QFileInfo::exists(file), !named.isEmpty()) << "the last holder removes what nothing names";
        if (named == u"row") {
            EXPECT_EQ(chat::MediaPathResolver::resolve(QStringLiteral("cache:") + c.name), file) << "its resend reads it";
        }
    }

    // The user's own file and another account's copy are never held, so never removed.
    const QString own = touch(dirs.path() + "/pictures/urlaub.jpg");
    EXPECT_FALSE(chat::temporary_files::hold(own));
    const QString ofA = touch(folder + "/velm_edit_2.jpg");
    signInAs(kOwnerB);
    EXPECT_FALSE(chat::temporary_files::hold(ofA));
    EXPECT_TRUE(QFileInfo::exists(own));
    EXPECT_TRUE(QFileInfo::exists(ofA));
}

// The fault: with no session installed every path fell back to the shared roots, so a task
// that outlived its sign-out wrote its file where every account's files lay.
TEST_F(AccountMediaTest, WorkWithNoSessionReachesNoFolderAndIsRefusedOnce) {
    const QString shared = touch(support() + "/cached_images/image_m1.jpg");
    signOut();
    const std::function<QString()> calls[] = {
        [] { return chat::MediaPathResolver::documentsPath(); },
        [] { return chat::MediaPathResolver::cachePath(); },
        [] { return chat::MediaPathResolver::resolve("cache:x.jpg"); },
        [] { return chat::MediaPathResolver::resolve("cached_images/image_m1.jpg"); },
        [this] { return chat::MediaPathResolver::resolve(support() + "/cached_images/image_m1.jpg"); },
        [] { return chat::StickerService::customFolder(); },
    };
    for (const auto& call : calls) EXPECT_THROW(call(), chat::NoChatSession);
    EXPECT_FALSE(chat::MediaPathResolver::isOwnMediaFile(shared)) << "nothing is ours to delete";
    EXPECT_FALSE(chat::MediaPathResolver::sessionAccountFolder());
    EXPECT_FALSE(chat::temporary_files::hold(touch(chat::MediaPathResolver::temporaryRootPath() + "/x.jpg")));
    EXPECT_EQ(logs.texts().filter("[MEDIA_PATHS] refused").size(), 1) << "logged once";
    EXPECT_FALSE(QFileInfo::exists(chat::MediaPathResolver::temporaryRootPath() + "/" + kOwnerA));

    signInAs(kOwnerB);
    EXPECT_EQ(chat::MediaPathResolver::documentsPath(), mediaOf(kOwnerB, "").chopped(1));
    signOut();
    EXPECT_THROW(chat::MediaPathResolver::cachePath(), chat::NoChatSession);
    EXPECT_EQ(logs.texts().filter("[MEDIA_PATHS] refused").size(), 2) << "once for each sign-out";
}

// The fault: an account's deletion removed its database and the files its rows named, and
// left the rest of its folder (caches, stickers, upload work files) and its temporary copies.
TEST_F(AccountMediaTest, AnAccountsDeletionLeavesNoFolderOfItsOwnAndKeepsTheOthers) {
    const QStringList rests = {"cached_images/image_m1.jpg", "avatar_cache/avatar_u.jpg", "stickers/custom/s.webp",
                               "temp_uploads/m1.enc"};
    for (const QString& owner : {kOwnerB, kOwnerA}) {
        signInAs(owner);
        for (const QString& rest : rests) touch(mediaOf(owner, rest));
        touch(chat::MediaPathResolver::cachePath() + "/slice.txt");
    }
    const QStringList failures = run(chat::AccountLocalFiles::removeAccountFiles(chat::AccountId(kOwnerA)));
    EXPECT_TRUE(failures.isEmpty()) << failures.join("; ").toStdString();
    EXPECT_FALSE(QFileInfo::exists(chat::MediaPathResolver::accountMediaPath(chat::AccountId(kOwnerA))));
    EXPECT_FALSE(QFileInfo::exists(chat::MediaPathResolver::accountTemporaryFolderPath(chat::AccountId(kOwnerA))));
    for (const QString& rest : rests) EXPECT_TRUE(QFileInfo::exists(mediaOf(kOwnerB, rest))) << rest.toStdString();
    EXPECT_TRUE(QFileInfo::exists(chat::MediaPathResolver::accountTemporaryFolderPath(chat::AccountId(kOwnerB)) +
                                  "/slice.txt"));
}

// The fault: the avatar, link preview and sticker caches lay in one folder for every account
// of the machine, so one account's clear or deletion took the other's files.
TEST_F(AccountMediaTest, EachAccountsCachesAreMovedToItsFolderOnceAndStayItsOwn) {
    const QStringList caches = {"avatar_cache/avatar_u-1.jpg", "link_preview_og_images/0a1b.jpg",
                                "sticker_pictures/2c3d.webp", "gif_pictures/4e5f.gif", "link_preview_og_v1.json"};
    for (const QString& rest : caches) touch(support() + "/" + rest);
    const QString stickers = support() + "/stickers/custom/";
    touch(stickers + "s1.webp");
    touch(stickers + "s2.webp");
    const auto addSticker = [this, &stickers](const QString& id) {
        db().insertOnConflictUpdate(chat::StickerPacksCompanion::insert("custom", "Custom", "custom"));
        db().insert(chat::StickersCompanion::insert(id, "custom", stickers + id + ".webp", 10));
    };
    // A names s1; B names s1 and s2.
    addSticker("s1");
    signInAs(kOwnerB);
    addSticker("s1");
    addSticker("s2");
    const auto stickerPath = [this](const QString& id) {
        return db().select("SELECT file_path FROM stickers WHERE id = ?", {id}).at(0).at(0).toText();
    };

    signInAs(kOwnerA);
    EXPECT_EQ(run(chat::AccountMediaMove::run(chat::ChatSession::current())), caches.size() + 1);
    EXPECT_TRUE(QFileInfo::exists(stickers + "s1.webp")) << "B has not moved yet";
    EXPECT_EQ(stickerPath("s1"), mediaOf(kOwnerA, "stickers/custom/s1.webp"));
    EXPECT_FALSE(QFileInfo::exists(mediaOf(kOwnerA, "stickers/custom/s2.webp"))) << "B's own sticker";
    signInAs(kOwnerB);
    EXPECT_EQ(run(chat::AccountMediaMove::run(chat::ChatSession::current())), caches.size() + 2);
    for (const QString& rest : caches + QStringList{"stickers"})
        EXPECT_FALSE(QFileInfo::exists(support() + "/" + rest)) << "the shared " << rest.toStdString() << " went";
    EXPECT_EQ(run(chat::AccountMediaMove::run(chat::ChatSession::current())), 0) << "once";

    // A removes its sticker and is deleted; B keeps every file.
    signInAs(kOwnerA);
    run(chat::StickerService::instance().deleteCustomSticker("s1"));
    EXPECT_FALSE(QFileInfo::exists(mediaOf(kOwnerA, "stickers/custom/s1.webp")));
    run(chat::AccountLocalFiles::removeAccountFiles(chat::AccountId(kOwnerA)));
    signInAs(kOwnerB);
    for (const QString& rest : caches + QStringList{"stickers/custom/s1.webp", "stickers/custom/s2.webp"})
        EXPECT_TRUE(QFileInfo::exists(mediaOf(kOwnerB, rest))) << rest.toStdString();
    EXPECT_EQ(stickerPath("s2"), mediaOf(kOwnerB, "stickers/custom/s2.webp"));
}

// The fault: received and sent media, thumbnails, stills and caches below an account's folder
// were written at the default mode (files 0644, folders 0755), and the move's links and
// copies kept the shared files' modes.
TEST_F(AccountMediaTest, AnAccountsFilesAreItsOwnerAloneAfterTheMoveAndTheOneTimePass) {
    ::chmod(QFile::encodeName(touch(support() + "/cached_images/image_m1.jpg")).constData(), 0644);
    seed();
    run(chat::AccountMediaMove::run(chat::ChatSession::current()));
    EXPECT_EQ(fileMode(mediaOf(kOwnerA, "cached_images/image_m1.jpg")), mode_t(0600)) << "brought over private";
    EXPECT_EQ(fileMode(mediaOf(kOwnerA, "cached_images")), mode_t(0700));
    EXPECT_EQ(fileMode(mediaOf(kOwnerA, "")), mode_t(0700));

    // What writers of an older start left at the default mode, in both of A's folders; B's.
    const QStringList older = {mediaOf(kOwnerA, "video_thumbnails/thumb_m1.jpg"),
                               mediaOf(kOwnerA, "image_messages/p.jpg"), mediaOf(kOwnerA, "avatar_cache/avatar_u.jpg"),
                               chat::MediaPathResolver::cachePath() + "/callkit_avatars/avatar_1_52.png"};
    for (const QString& file : older) {
        ::chmod(QFile::encodeName(touch(file)).constData(), 0644);
        ::chmod(QFile::encodeName(QFileInfo(file).absolutePath()).constData(), 0755);
    }
    const QString ofB = touch(mediaOf(kOwnerB, "cached_images/image_m1.jpg"));
    ::chmod(QFile::encodeName(ofB).constData(), 0644);
    EXPECT_EQ(run(chat::AccountFolderPrivacy::tightenOnce(chat::ChatSession::current())), 2 * older.size());
    for (const QString& file : older) {
        EXPECT_EQ(fileMode(file), mode_t(0600)) << file.toStdString();
        EXPECT_EQ(fileMode(QFileInfo(file).absolutePath()), mode_t(0700)) << file.toStdString();
    }
    EXPECT_EQ(fileMode(ofB), mode_t(0644)) << "B's folder waits for B's own session";
    ::chmod(QFile::encodeName(older.front()).constData(), 0644);
    EXPECT_EQ(run(chat::AccountFolderPrivacy::tightenOnce(chat::ChatSession::current())), 0) << "once";
}

// The fault: the avatar cache's records of the address each picture came from were kept for
// the device, so one account's clear forgot the other's and each read the other's contacts.
TEST_F(AccountMediaTest, TheDeviceWideAvatarRecordsGoToEveryAccountOnceAndThenLeave) {
    const QString urls = R"({"u-1":"https://x/a.jpg"})";
    const QString metadata = R"({"u-1":{"avatar_url":"https://x/a.jpg"}})";
    const QString ownOfB = R"({"u-2":"https://x/b.jpg"})";
    prefs.sync.setValue("cached_avatar_urls", urls);
    prefs.sync.setValue("cached_avatar_metadata", metadata);
    prefs.sync.setValue(QStringLiteral("cached_avatar_urls_") + kOwnerB, ownOfB);
    signInAs(kOwnerB);
    rows();  // B's database is on this machine
    signInAs(kOwnerA);
    run(chat::AccountMediaMove::run(chat::ChatSession::current()));
    EXPECT_EQ(prefs.sync.value(QStringLiteral("cached_avatar_urls_") + kOwnerA), QJsonValue(urls));
    EXPECT_EQ(prefs.sync.value(QStringLiteral("cached_avatar_metadata_") + kOwnerA), QJsonValue(metadata));
    EXPECT_EQ(prefs.sync.value("cached_avatar_urls"), QJsonValue(urls)) << "B has not moved yet";

    signInAs(kOwnerB);
    run(chat::AccountMediaMove::run(chat::ChatSession::current()));
    EXPECT_EQ(prefs.sync.value(QStringLiteral("cached_avatar_urls_") + kOwnerB), QJsonValue(ownOfB)) << "its own kept";
    EXPECT_EQ(prefs.sync.value(QStringLiteral("cached_avatar_metadata_") + kOwnerB), QJsonValue(metadata));
    EXPECT_FALSE(prefs.sync.value("cached_avatar_urls"));
    EXPECT_FALSE(prefs.sync.value("cached_avatar_metadata"));
}

// The fault: recordings were made in a folder every account shared after the media had
// moved, and voice drafts (which no row names) pointed there; the media move's removal of
// the shared folders would have taken a draft's recording with them.
TEST_F(AccountMediaTest, SharedVoiceRecordingsGoToTheAccountTheirDraftOrRowNamesAndTheRestLast) {
    const QString ownerC = QStringLiteral("33333333-3333-4333-8333-333333333333");
    const QString gone = QStringLiteral("44444444-4444-4444-8444-444444444444");  // a draft, no database
    const QString shared = support() + "/voice_messages/";
    const auto draftOf = [&](const QString& owner, const QString& conversation, const QString& file) {
        chat::VoiceDraft draft;
        draft.audioPath = shared + file;
        draft.durationMs = 1200;
        draft.waveform = {0.5};
        prefs.sync.setValue(QString(chat::VoiceDraft::kKeyPrefix) + owner + "_" + conversation, draft.encode());
    };
    const auto draftPath = [&](const QString& owner, const QString& conversation) {
        const auto draft = chat::VoiceDraft::decode(
            prefs.sync.value(QString(chat::VoiceDraft::kKeyPrefix) + owner + "_" + conversation).value_or(QJsonValue()).toString());
        return draft ? draft->audioPath : QString();
    };
    for (const char* file : {"voice_1.wav", "voice_2.wav", "voice_3.wav", "voice_4.wav", "voice_5.wav"})
        touch(shared + file);
    draftOf(kOwnerA, kChat1, "voice_1.wav");
    draftOf(ownerC, kChat1, "voice_2.wav");
    draftOf(gone, kChat1, "voice_5.wav");
    auto sent = message(7, kChat1, kOwnerA);
    sent.type = QStringLiteral("voice");
    sent.mediaPath = shared + "voice_3.wav";  // a row of A's naming the shared folder
    db().createChat(direct(kChat1, kOwnerB));
    db().insert(sent);
    signInAs(ownerC);
    rows();  // C's database is on this machine

    // A goes first: its draft and its row reach its own folder; C's still lie in the shared one.
    signInAs(kOwnerA);
    EXPECT_EQ(run(chat::AccountMediaMove::run(chat::ChatSession::current())), 2);
    EXPECT_EQ(draftPath(kOwnerA, kChat1), mediaOf(kOwnerA, "voice_messages/voice_1.wav"));
    EXPECT_TRUE(QFileInfo::exists(mediaOf(kOwnerA, "voice_messages/voice_1.wav")));
    EXPECT_EQ(chat::MediaPathResolver::resolve(shared + "voice_3.wav"), mediaOf(kOwnerA, "voice_messages/voice_3.wav"));
    EXPECT_TRUE(QFileInfo::exists(mediaOf(kOwnerA, "voice_messages/voice_3.wav")));
    EXPECT_FALSE(QFileInfo::exists(mediaOf(kOwnerA, "voice_messages/voice_2.wav"))) << "C's is not A's";
    EXPECT_EQ(draftPath(ownerC, kChat1), shared + "voice_2.wav");
    EXPECT_TRUE(QFileInfo::exists(shared + "voice_2.wav")) << "kept while C has not started";
    EXPECT_TRUE(QFileInfo::exists(shared + "voice_4.wav"));
    EXPECT_EQ(run(chat::AccountMediaMove::run(chat::ChatSession::current())), 0) << "once";

    // C goes last: the shared recordings go, but the one a draft still names.
    signInAs(ownerC);
    EXPECT_EQ(run(chat::AccountMediaMove::run(chat::ChatSession::current())), 1);
    EXPECT_EQ(draftPath(ownerC, kChat1), mediaOf(ownerC, "voice_messages/voice_2.wav"));
    QFile own(mediaOf(ownerC, "voice_messages/voice_2.wav"));
    ASSERT_TRUE(own.open(QIODevice::ReadOnly));
    EXPECT_EQ(own.readAll(), QByteArray("jpeg bytes"));
    for (const char* file : {"voice_1.wav", "voice_2.wav", "voice_3.wav", "voice_4.wav"})
        EXPECT_FALSE(QFileInfo::exists(shared + file)) << file;
    EXPECT_TRUE(QFileInfo::exists(shared + "voice_5.wav")) << "a draft names it";
    EXPECT_TRUE(QFileInfo::exists(mediaOf(kOwnerA, "voice_messages/voice_1.wav")));
    EXPECT_TRUE(QFileInfo::exists(mediaOf(kOwnerA, "voice_messages/voice_3.wav")));
}

}  // namespace
}  // namespace velm::test
