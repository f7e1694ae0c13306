// The least way to a media send from the conversation screen: the composer's attach entry
// hands a picked local file on, the file's type picks the send, and the bubble of the own
// row tells how its upload stands.
#include "velm_rodavuz/screens/chat/bubbles/upload_state.h"
#include "velm_rodavuz/screens/chat/composer/mention_text_editing_controller.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/picked_file_send.h"

#include "tests/support/temp_dir.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/messaging/send_failure_reason.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

QString fileIn(const test::TempDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = QDir(dir.path()).filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

}  // namespace

TEST(MediaSendReach, TheAttachEntryHandsOnOnlyAnExistingLocalFile) {
    test::TempDir dir;
    QStringList picked;
    ComposerActions actions;
    actions.sendFile = [&picked](const QString& path) { picked << path; };
    MessageInputViewModel composer(std::make_shared<MentionTextEditingController>(), std::move(actions));
    EXPECT_TRUE(composer.canAttach());
    const QString file = fileIn(dir, "a.pdf", "%PDF-1.4");
    EXPECT_TRUE(composer.attachFile(QUrl::fromLocalFile(file)));
    EXPECT_FALSE(composer.attachFile(QUrl::fromLocalFile(QDir(dir.path()).filePath("gone.pdf"))));
    EXPECT_FALSE(composer.attachFile(QUrl("https://example.org/a.pdf")));
    EXPECT_EQ(picked, QStringList{file});

    ComposerContext editing;
    editing.isEditing = true;
    composer.setContext(editing);
    EXPECT_FALSE(composer.canAttach());
    EXPECT_FALSE(composer.attachFile(QUrl::fromLocalFile(file)));

    MessageInputViewModel withoutFiles(std::make_shared<MentionTextEditingController>(), ComposerActions{});
    EXPECT_FALSE(withoutFiles.canAttach());
}

TEST(MediaSendReach, TheFileTypePicksTheSend) {
    test::TempDir dir;
    using picked_file_send::Kind;
    const struct {
        QString name;
        QByteArray bytes;
        Kind kind;
    } cases[] = {
        {"photo.jpg", "\xFF\xD8\xFF\xE0", Kind::image},
        {"shot.png", "\x89PNG\r\n\x1a\n", Kind::image},
        {"clip.mp4", "....ftypisom", Kind::video},
        {"note.m4a", "....ftypM4A ", Kind::voice},
        {"song.mp3", "ID3", Kind::voice},
        {"report.pdf", "%PDF-1.4", Kind::document},
        {"drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", Kind::document},
        {"notes.txt", "plain", Kind::document},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(picked_file_send::kindOf(fileIn(dir, c.name, c.bytes)), c.kind) << c.name.toStdString();
    }
}

TEST(MediaSendReach, TheBubbleTellsHowTheUploadStands) {
    const struct {
        QString status;
        std::optional<QString> uploadStatus;
        std::optional<QString> uploadError;
        double progress;
        bool isMe;
        bool active;
        QString text;
    } cases[] = {
        {"sending", "uploading", std::nullopt, 0.75, true, true, "Uploading… 75%"},
        {"sending", std::nullopt, std::nullopt, 0.1, true, true, "Uploading… 10%"},
        {"sending", "failed", "Upload interrupted - please retry", 0.5, true, false, "Upload interrupted - please retry"},
        {"sending", "failed", "Post-upload processing failed: PostgrestError: x", 1.0, true, false,
         "Upload failed - please retry"},
        // A refusal before the upload and a lost key tell their reason.
        {"failed", "failed", "The video (150.0 MB) exceeds the maximum of 50 MB.", 0.0, true, false,
         "The video (150.0 MB) exceeds the maximum of 50 MB."},
        {"failed", "failed", "Group key version lost — please re-send this message", 0.0, true, false,
         "Group key version lost — please re-send this message"},
        {"sending", "failed", "Insert retry failed: boom", 0.9, true, false, "Upload failed - please retry"},
        {"sending", "failed", "StorageError: 413", 0.9, true, false, "Upload failed - please retry"},
        {"sending", "failed", "Upload failed", 0.9, true, false, "Upload failed - please retry"},
        {"sending", "failed", std::nullopt, 0.9, true, false, "Upload failed - please retry"},
        {"sending", "cancelled", std::nullopt, 0.5, true, false, "Upload cancelled"},
        {"sent", "completed", std::nullopt, 1.0, true, false, ""},
        {"sent", std::nullopt, std::nullopt, 0.0, true, false, ""},
        {"sending", "uploading", std::nullopt, 0.75, false, false, ""},  // another's message says nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        chat::Message m;
        m.status = c.status;
        m.uploadStatus = c.uploadStatus;
        m.uploadError = c.uploadError;
        m.uploadProgress = c.progress;
        const UploadState state = uploadStateOf(m, c.isMe);
        EXPECT_EQ(state.active, c.active);
        EXPECT_EQ(state.text, c.text);
    }
}

// Under "Failed to send": why the own message could not be sealed (a friend without a key)
// comes first, else the upload's reason; nothing once it is no longer failed, nothing on
// another's row, and nothing for a text that is only for the log.
TEST(MediaSendReach, AFailedSendNamesAFriendWithoutAKeyBeforeTheUploadsReason) {
    const QString noKey = QString::fromUtf8(chat::send_failure_reason::kPeerWithoutKey);
    const struct {
        QString status;
        std::optional<QString> encryptionError;
        std::optional<QString> uploadStatus;
        std::optional<QString> uploadError;
        bool isMe;
        QString reason;
    } cases[] = {
        {"failed", noKey, std::nullopt, std::nullopt, true, noKey},
        {"failed", noKey, "failed", "Upload interrupted - please retry", true, noKey},
        {"failed", std::nullopt, "failed", "Upload interrupted - please retry", true, "Upload interrupted - please retry"},
        {"failed", "Failed to fetch public key: SocketFailure: down", std::nullopt, std::nullopt, true, ""},
        {"sending", noKey, std::nullopt, std::nullopt, true, ""},
        {"failed", noKey, std::nullopt, std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason.toStdString() + " / " + c.status.toStdString());
        chat::Message m;
        m.status = c.status;
        m.encryptionError = c.encryptionError;
        m.uploadStatus = c.uploadStatus;
        m.uploadError = c.uploadError;
        EXPECT_EQ(sendFailureReason(m, c.isMe), c.reason);
    }
}
