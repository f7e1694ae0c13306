// The group edit screen over scripted services: when "Save" is offered, the name cut at 50
// user-perceived characters, and what a save with a failed part shows and hands back.
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "velm_rodavuz/screens/group_edit/group_edit_view_model.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

#include <stdexcept>

namespace velm::app {
namespace {

// Each scripted action appends a line to calls before it answers, so a test can read which
// services a save reached and in what order. A test sets the failure flags, builds the view model
// with make(), drives it, then compares the snack text, the call list and what the close callback
// stored.
class GroupEditTest : public ::testing::Test {
protected:
    GroupEditTest() {
        picture = QDir(dirs.path()).filePath("new.png");
        QImage image(40, 40, QImage::Format_RGB32);
        image.fill(Qt::red);
        image.save(picture);
        // None of these scripted coroutines awaits anything, and a QCoro task starts running as
        // soon as it is called. Each is therefore finished when it returns, which lets the tests
        // check the outcome on the line after save().
        actions.uploadGroupAvatar = [this](QString path, QString conv) -> QCoro::Task<std::optional<QString>> {
            // Only the file name is recorded, because the temporary directory's path differs
            // between runs.
            calls << "upload:" + conv + ":" + QFileInfo(path).fileName();
            // The two failures arrive in different ways: an upload reports its own by an empty
            // optional, while rename below throws. A save has to handle both.
            if (uploadFails) co_return std::nullopt;
            co_return QString("https://b.test/avatars/groups/g1/a.jpg");
        };
        actions.updateGroupAvatar = [this](QString url, QString conv) -> QCoro::Task<> {
            calls << "avatar:" + conv + ":" + url;
            co_return;
        };
        actions.showNewAvatar = [this](QString, QString conv, QString) { calls << "shown:" + conv; };
        actions.rename = [this](QString conv, QString name) -> QCoro::Task<QString> {
            calls << "rename:" + conv + ":" + name;
            if (renameFails) throw std::runtime_error("Only group admins can perform this action");
            co_return name;
        };
        actions.sendNameChangedNotice = [this](QString conv, QString name) -> QCoro::Task<bool> {
            calls << "notice:" + conv + ":" + name;
            co_return true;
        };
        actions.refreshChat = [this](QString conv) { calls << "refresh:" + conv; };
        actions.libraryPhotos = [this] { return QStringList{picture}; };
    }
    // The view model receives callbacks that capture this fixture, so it must not outlive the test
    // body. Each test holds it in a local pointer.
    std::unique_ptr<GroupEditViewModel> make() {
        return std::make_unique<GroupEditViewModel>(
            actions, snacks, "g1", "Chess club", std::nullopt,
            [this](std::optional<GroupEditResult> r) {
                // Closes are counted apart from the result, since an empty result looks the same
                // as a page that never closed.
                ++closes;
                result = r;
            });
    }

    test::FakeClockScope clock;
    test::TempDir dirs;
    QString picture;
    SnackBarHost snacks;
    GroupEditActions actions;
    QStringList calls;
    bool uploadFails = false, renameFails = false;
    int closes = 0;
    std::optional<GroupEditResult> result;
};

TEST_F(GroupEditTest, SaveIsOfferedOnlyForANewNameOrAPictureWithANameInTheField) {
    auto vm = make();
    EXPECT_FALSE(vm->canSave());
    vm->setName("  Chess club ");
    EXPECT_FALSE(vm->canSave()) << "the same name with blanks around it";
    vm->setName("Chess club!");
    EXPECT_TRUE(vm->canSave());
    // Going back to the stored name leaves the picture as the only change, so the next canSave()
    // check depends on the picture alone.
    vm->setName("Chess club");
    vm->pickImage();
    vm->choosePhoto(picture);
    EXPECT_EQ(vm->pickedImage(), picture);
    EXPECT_TRUE(vm->canSave());
    vm->setName("");
    EXPECT_FALSE(vm->canSave()) << "an empty field keeps Save off even with a new picture";
    // Cancelling the picker later keeps the earlier pick; a path the library did not offer is ignored.
    vm->pickImage();
    vm->choosePhoto("/etc/passwd");
    vm->closePicker();
    EXPECT_EQ(vm->pickedImage(), picture);
}

TEST_F(GroupEditTest, TheNameIsCutAtFiftyUserPerceivedCharacters) {
    auto vm = make();
    vm->setName(QString(60, 'x'));
    EXPECT_EQ(vm->name(), QString(50, 'x'));
    EXPECT_EQ(vm->counterText(), "50 / 50");
    // Three emoji held together by two zero-width joiners: 8 UTF-16 units but one perceived
    // character. With 49 letters before them, two families make 51 characters, so the second is
    // dropped whole. The kept name is 57 UTF-16 units long, which a limit on QString::size() would
    // have cut.
    const QString family = QStringLiteral("👨‍👩‍👧");
    vm->setName(QString(49, 'y') + family + family);
    EXPECT_EQ(vm->name(), QString(49, 'y') + family) << "an emoji sequence counts as one and is never split";
    EXPECT_EQ(vm->counterText(), "50 / 50");
}

TEST_F(GroupEditTest, ASaveStoresThePictureThenTheNameAndSaysWhatFailed) {
    struct Case {
        const char* label;
        bool uploadFails, renameFails;
        const char* snack;
        std::optional<GroupEditResult> result;
        int closes;
    };
    const QString url = "https://b.test/avatars/groups/g1/a.jpg";
    // The result carries just the parts that were stored, and a failed part stays empty. The page
    // closes once at least one part is stored; when both fail it stays open and hands back
    // nothing.
    const Case cases[] = {
        {"both saved", false, false, "", GroupEditResult{QString("Chess & co"), url}, 1},
        {"photo failed", true, false, "Could not update photo", GroupEditResult{QString("Chess & co"), std::nullopt}, 1},
        {"name failed", false, true, "Could not update name", GroupEditResult{std::nullopt, url}, 1},
        {"both failed", true, true, "Could not update photo and name", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        calls.clear();
        closes = 0;
        result.reset();
        // The snack bar host is shared by all rows, so its text is blanked to keep one row's
        // message from being read in the next.
        snacks.show("");
        uploadFails = c.uploadFails;
        renameFails = c.renameFails;
        auto vm = make();
        // The picture is set directly, without the picker, so the library's list plays no part
        // here.
        vm->setPickedImage(picture);
        // The blanks are trimmed for the rename and the result, but the field keeps them, as the
        // last check of the both-failed row shows.
        vm->setName("  Chess & co ");
        vm->save();
        EXPECT_FALSE(vm->saving());
        EXPECT_EQ(snacks.text(), c.snack);
        EXPECT_EQ(closes, c.closes);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(calls.filter("notice:").size(), c.renameFails ? 0 : 1) << "the notice follows a stored name, once";
        EXPECT_TRUE(calls.first().startsWith("upload:g1:")) << "the picture goes first";
        // A refresh is expected as soon as one of the two parts was stored, and none when both
        // failed.
        EXPECT_EQ(calls.contains("refresh:g1"), !(c.uploadFails && c.renameFails));
        if (!c.closes) {
            EXPECT_EQ(vm->pickedImage(), picture) << "the page stays as it was for another try";
            EXPECT_EQ(vm->name(), "  Chess & co ");
        }
    }
}

TEST_F(GroupEditTest, ASaveWithNothingChangedClosesWithNoResult) {
    auto vm = make();
    vm->save();
    // The count is what proves the close here, because result was already empty before the save.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(GroupEditTest, AFileThatIsNoPictureIsRefused) {
    auto vm = make();
    // The name ends in .png so that the refusal can come only from the file's content, not from
    // its extension.
    const QString text = QDir(dirs.path()).filePath("notes.png");
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    file.close();
    vm->setPickedImage(text);
    EXPECT_TRUE(vm->pickedImage().isEmpty());
    EXPECT_TRUE(snacks.text().startsWith("Error selecting image: ")) << snacks.text().toStdString();
}

}  // namespace
}  // namespace velm::app
