#include "velm_chat/services/transfer/account_media_move.h"

#include "velm_chat/models/chat_selection.h"
#include "velm_chat/services/chats/chat_management_service.h"
#include "velm_chat/services/chats/message_retention_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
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
        db().createChat(direct(kChat2, kOwnerB));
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

}  // namespace
}  // namespace velm::test
