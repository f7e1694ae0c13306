// The local rules of message actions: the 48-hour edit window to the microsecond, what
// makes a message editable, and which stored media paths a forward may read.
#include "tests/velm_chat/services/messaging/messaging_fixture.h"

#include "velm_chat/services/transfer/forward_media.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace velm;
using namespace velm::test;

namespace {

constexpr qint64 kHourMicros = 3600LL * 1000000LL;

class MessageActions : public MessagingTest {
protected:
    MessageActions() {
        transport->handler = [this](const supabase::HttpRequest& r) {
            requests << r.method + " " + r.url.path();
            return supabase::HttpResponse{500, {}, "{}"};
        };
    }

    // A text of A's, created ageMicros before now.
    chat::Message text(int n, qint64 ageMicros, const QString& status = "sent", const QString& sender = kOwnerA) {
        auto m = ChatDbFixture::message(n, kChat1, sender);
        m.type = QStringLiteral("text");
        m.status = status;
        m.content = QStringLiteral("hello");
        m.createdAt = core::DateTime::fromMicrosecondsSinceEpoch(clock.clock.nowMicros() - ageMicros, true);
        db().insert(m);
        return *chat::DatabaseService::instance().getMessageById(testId('m', n));
    }

    QStringList requests;
};

TEST_F(MessageActions, TheEditWindowEndsFortyEightHoursAfterCreationToTheMicrosecond) {
    using chat::MessageService;
    const chat::Message m = text(1, 48 * kHourMicros);
    // Exactly 48 hours old: still editable, with nothing left.
    EXPECT_TRUE(MessageService::canEditTextMessageLocally(m, kOwnerA));
    EXPECT_EQ(MessageService::remainingTextEditWindow(m, kOwnerA), std::chrono::microseconds(0));
    // One microsecond earlier there was one microsecond left.
    clock.clock.setNowMicros(clock.clock.nowMicros() - 1);
    EXPECT_EQ(MessageService::remainingTextEditWindow(m, kOwnerA), std::chrono::microseconds(1));
    // One microsecond past: no longer.
    clock.clock.setNowMicros(clock.clock.nowMicros() + 2);
    EXPECT_FALSE(MessageService::canEditTextMessageLocally(m, kOwnerA));
    EXPECT_EQ(MessageService::remainingTextEditWindow(m, kOwnerA), std::nullopt);
    // The edit itself refuses it without asking the backend.
    make();
    EXPECT_FALSE(run(service->editTextMessage(m.id, QStringLiteral("changed"))));
    EXPECT_TRUE(logs.contains("editTextMessage: outside 48h window"));
    EXPECT_TRUE(requests.isEmpty()) << requests.join(", ").toStdString();
    EXPECT_EQ(chat::DatabaseService::instance().getMessageById(m.id)->content, QStringLiteral("hello"));
}

TEST_F(MessageActions, OnlyTheSendersSentTextsThatAreNotViewOnceOrLocalAreEditable) {
    struct Case {
        const char* name;
        QString status = "sent";
        QString sender = kOwnerA;
        std::optional<QString> user = kOwnerA;
        QString type = "text";
        QString content = "hello";
        QString idPrefix;
        bool deleted = false;
        bool editable;
    };
    const QList<Case> cases{
        {"a sent text", "sent", kOwnerA, kOwnerA, "text", "hello", {}, false, true},
        {"a read text", "read", kOwnerA, kOwnerA, "text", "hello", {}, false, true},
        {"still sending", "sending", kOwnerA, kOwnerA, "text", "hello", {}, false, false},
        {"failed", "failed", kOwnerA, kOwnerA, "text", "hello", {}, false, false},
        {"undecryptable", "decryption_failed", kOwnerA, kOwnerA, "text", "hello", {}, false, false},
        {"another's text", "sent", kOwnerB, kOwnerA, "text", "hello", {}, false, false},
        {"nobody signed in", "sent", kOwnerA, std::nullopt, "text", "hello", {}, false, false},
        {"a gif", "sent", kOwnerA, kOwnerA, "gif", "{\"url\":\"https://g\"}", {}, false, false},
        {"deleted", "sent", kOwnerA, kOwnerA, "text", "hello", {}, true, false},
        {"view-once", "sent", kOwnerA, kOwnerA, "text", QStringLiteral("secret") + QChar(0xE000), {}, false, false},
        {"local only", "sent", kOwnerA, kOwnerA, "text", "hello", "temp_", false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chat::Message m = text(++n, kHourMicros, c.status, c.sender);
        m.type = c.type;
        m.content = c.content;
        m.isDeleted = c.deleted;
        m.id = c.idPrefix + m.id.mid(c.idPrefix.size());
        EXPECT_EQ(chat::MessageService::canEditTextMessageLocally(m, c.user), c.editable);
        EXPECT_EQ(chat::MessageService::remainingTextEditWindow(m, c.user).has_value(), c.editable);
    }
}

// A forward reads a stored media path only when it names a file inside the application's
// own media or temporary folders: a received row's path is its sender's word.
class ForwardMedia : public MessageActions {
protected:
    ForwardMedia() { run(chat::MediaPathResolver::initialize()); }

    QString support(const QString& rest) const { return chat::MediaPathResolver::documentsPath() + "/" + rest; }
    QString outside(const QString& rest) const { return dirs.path() + "/outside/" + rest; }
    static QString touch(const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write("bytes");
        return path;
    }
};

TEST_F(ForwardMedia, OnlyFilesOfTheAppsOwnFoldersAreSentOn) {
    const QString secret = touch(outside("id_ed25519"));
    const QString own = touch(support("cached_images/photo.jpg"));
    const QString cached = touch(chat::MediaPathResolver::cachePath() + "/temp_uploads/clip.mp4");
    QDir().mkpath(support("cached_images"));
    const QString link = support("cached_images/link.jpg");
    ASSERT_TRUE(QFile::link(secret, link));
    struct Case {
        const char* name;
        QString stored;
        bool readable;
    };
    const QList<Case> cases{
        {"a file of the media folder", own, true},
        {"its stored relative form", "cached_images/photo.jpg", true},
        {"a file of the temporary folder", cached, true},
        {"an absolute path elsewhere", secret, false},
        {"a relative path climbing out", "cached_images/../../../outside/id_ed25519", false},
        {"an absolute path climbing out", support("cached_images/../../outside/id_ed25519"), false},
        {"a link in the media folder to a file elsewhere", link, false},
        {"a web address", "https://example.test/photo.jpg", false},
        {"a missing file", support("cached_images/gone.jpg"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chat::forward_media::ownMediaFile(c.stored).has_value(), c.readable) << c.stored.toStdString();
        chat::Message image;
        image.id = testId('m', 1);
        image.type = QStringLiteral("image");
        image.mediaPath = c.stored;
        EXPECT_EQ(chat::forward_media::isMessageMediaReadyForForward(image, std::nullopt), c.readable);
        // An override the screen gives passes the same test.
        image.mediaPath = own;
        EXPECT_EQ(chat::forward_media::isMessageMediaReadyForForward(image, c.stored), c.readable);
    }
    // A sticker naming a file elsewhere fails every target before any send starts.
    make();
    chat::Message sticker;
    sticker.id = testId('m', 2);
    sticker.conversationId = kChat1;
    sticker.senderId = kOwnerB;
    sticker.type = QStringLiteral("sticker");
    sticker.mediaPath = link;
    const auto results = run(service->forwardMessage(sticker, {kChat1, QStringLiteral("other")}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].second);
    EXPECT_FALSE(results[1].second);
    EXPECT_TRUE(logs.contains("forwardMessage: media not locally ready (type=sticker"));
    EXPECT_TRUE(requests.isEmpty()) << requests.join(", ").toStdString();
}

}  // namespace
