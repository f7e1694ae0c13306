// The local rules of message actions: the 48-hour edit window to the microsecond, what
// makes a message editable, which stored media paths a forward may read, and what a
// forwarded voice note, document or sent sticker stores.
#include "tests/velm_chat/services/messaging/messaging_fixture.h"

#include "velm_chat/services/transfer/forward_media.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

using namespace velm;
using namespace velm::test;

namespace {

// Checks the local decisions behind editing and forwarding by running the message code against a
// temporary database, real files on disk and a transport that fails what it is asked. The edit
// tests build a row of a chosen age, move the fixture's clock or vary one field, and compare the
// two edit-window functions. The forward tests add the media folders to the same setup, put small
// files inside and outside them, and read the stored row back with SQL. Tests that use the service
// call make() first, and the recorded requests show whether a refusal came before any network
// traffic.
constexpr qint64 kHourMicros = 3600LL * 1000000LL;

class MessageActions : public MessagingTest {
protected:
    MessageActions() {
        // Each request is noted before it is answered with a 500, so an empty list proves that a
        // call was refused locally and not by the backend.
        transport->handler = [this](const supabase::HttpRequest& r) {
            requests << r.method + " " + r.url.path();
            return supabase::HttpResponse{500, {}, "{}"};
        };
    }

    // A text of A's, created ageMicros before now.
    chat::Message text(int n, qint64 ageMicros, const QString& status = "sent", const QString& sender = kOwnerA) {
        // The row's id has to equal testId('m', n), because the read below looks it up by that id;
        // give each row of a test its own n.
        auto m = ChatDbFixture::message(n, kChat1, sender);
        m.type = QStringLiteral("text");
        m.status = status;
        m.content = QStringLiteral("hello");
        // The age is counted from the fixture's clock, so it stays exact until a test moves that
        // clock.
        m.createdAt = core::DateTime::fromMicrosecondsSinceEpoch(clock.clock.nowMicros() - ageMicros, true);
        db().insert(m);
        // Returns the row as the database gives it back, so the creation time under test has been
        // through storage. The dereference relies on the insert having worked.
        return *chat::DatabaseService::instance().getMessageById(testId('m', n));
    }

    // Method and path of the requests in the order they were made, without host or query.
    QStringList requests;
};

TEST_F(MessageActions, TheEditWindowEndsFortyEightHoursAfterCreationToTheMicrosecond) {
    using chat::MessageService;
    // 48 * 3,600,000,000 = 172,800,000,000 microseconds, far beyond 32 bits, which is why the
    // constant is built from LL literals.
    const chat::Message m = text(1, 48 * kHourMicros);
    // Exactly 48 hours old: still editable, with nothing left.
    EXPECT_TRUE(MessageService::canEditTextMessageLocally(m, kOwnerA));
    // Zero and nullopt mean different things: zero is the last editable instant, nullopt is not
    // editable. A caller must test for a value, not for a duration above zero.
    EXPECT_EQ(MessageService::remainingTextEditWindow(m, kOwnerA), std::chrono::microseconds(0));
    // One microsecond earlier there was one microsecond left.
    clock.clock.setNowMicros(clock.clock.nowMicros() - 1);
    EXPECT_EQ(MessageService::remainingTextEditWindow(m, kOwnerA), std::chrono::microseconds(1));
    // One microsecond past: no longer.
    clock.clock.setNowMicros(clock.clock.nowMicros() + 2);
    // The clock was one microsecond before the limit, so adding two puts the age at 48 hours plus
    // one microsecond.
    EXPECT_FALSE(MessageService::canEditTextMessageLocally(m, kOwnerA));
    EXPECT_EQ(MessageService::remainingTextEditWindow(m, kOwnerA), std::nullopt);
    // The edit itself refuses it without asking the backend.
    make();
    // The clock still stands one microsecond past the limit, and the service gets only the id, so
    // it has to judge the age from the stored row.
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
        // nullopt stands for no signed-in account.
        std::optional<QString> user = kOwnerA;
        QString type = "text";
        QString content = "hello";
        QString idPrefix;
        bool deleted = false;
        // Has no default, unlike the fields above, so each row of the table has to spell out its
        // expectation.
        bool editable;
    };
    // Each refused row differs from the accepted first one in what its name says, so a failure
    // points to a single rule. The view-once text is told apart only by the U+E000 character at
    // the end of its content, the local one only by the start of its id.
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
        // One hour old, well inside the window, so age can't be the reason for a refusal. The
        // changes below touch only this copy, which is enough because both functions judge the
        // message they are handed.
        chat::Message m = text(++n, kHourMicros, c.status, c.sender);
        m.type = c.type;
        m.content = c.content;
        m.isDeleted = c.deleted;
        // Overwrites the start of the id and keeps its length: "temp_" replaces the first five
        // characters, while an empty prefix leaves the id as it was.
        m.id = c.idPrefix + m.id.mid(c.idPrefix.size());
        EXPECT_EQ(chat::MessageService::canEditTextMessageLocally(m, c.user), c.editable);
        EXPECT_EQ(chat::MessageService::remainingTextEditWindow(m, c.user).has_value(), c.editable);
    }
}

// A forward reads a stored media path only when it names a file inside the application's
// own media or temporary folders: a received row's path is its sender's word.
class ForwardMedia : public MessageActions {
protected:
    // Runs to its end before a test body starts, since support() builds on the documents path.
    ForwardMedia() { run(chat::MediaPathResolver::initialize()); }

    QString support(const QString& rest) const { return chat::MediaPathResolver::documentsPath() + "/" + rest; }
    QString outside(const QString& rest) const { return dirs.path() + "/outside/" + rest; }
    // Ben's row of that kind with its file in the media folders, as a forward takes it.
    static chat::Message received(int n, const char* type, const QString& path) {
        // Exists only in memory and is never inserted, so a row found later in the database comes
        // from the forward itself.
        chat::Message m;
        m.id = testId('m', n);
        m.conversationId = kChat1;
        m.senderId = kOwnerB;
        m.type = QString::fromLatin1(type);
        m.mediaPath = path;
        return m;
    }
    // Creates missing parent folders and truncates an existing file, so repeated calls on one path
    // leave the same content. A failed open is recorded with EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    static QString touch(const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        // Five bytes, the length the document size check further down expects.
        f.write("bytes");
        return path;
    }
};

TEST_F(ForwardMedia, OnlyFilesOfTheAppsOwnFoldersAreSentOn) {
    // The file really exists, so the direct path and the link to it are refused for where it lies,
    // not because nothing is there.
    const QString secret = touch(outside("id_ed25519"));
    const QString own = touch(support("cached_images/photo.jpg"));
    const QString cached = touch(chat::MediaPathResolver::cachePath() + "/temp_uploads/clip.mp4");
    QDir().mkpath(support("cached_images"));
    const QString link = support("cached_images/link.jpg");
    // Without the link its case would still pass, but only as a missing file.
    ASSERT_TRUE(QFile::link(secret, link));
    struct Case {
        const char* name;
        QString stored;
        bool readable;
    };
    // A relative path is taken from the documents folder, so the second row names the same file as
    // the first. The link's own path lies inside the media folder, so the check has to follow it
    // to its target.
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
        // The message's own path is a good one here, so a false result shows that a refused
        // override isn't quietly replaced by it.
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
    // One entry per target, also when the media is refused; the size must hold before the entries
    // are indexed.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].second);
    EXPECT_FALSE(results[1].second);
    EXPECT_TRUE(logs.contains("forwardMessage: media not locally ready (type=sticker"));
    EXPECT_TRUE(requests.isEmpty()) << requests.join(", ").toStdString();
}

// What a forward or a sticker send stores: a voice note's waveform read from its JSON or
// its comma form (an unreadable one as the 50-value placeholder), a document without a
// name as "document", and a sticker under one id for its row and its one copy.
TEST_F(ForwardMedia, ForwardedVoiceAndDocumentRowsKeepWaveformAndNameAndAStickerHasOneId) {
    make();
    const QString note = touch(support("voice_messages/note.m4a"));
    QJsonArray placeholder;
    // Alternates 0.3, 0.7, 0.3 and so on, starting with 0.3 and ending with 0.7.
    for (int i = 0; i < 50; ++i) placeholder.append(i % 2 == 0 ? 0.3 : 0.7);
    struct Case {
        const char* form;
        QString stored;
        QString expected;
    };
    const Case cases[] = {
        {"a JSON list", "[0.25,0.75]", "[0.25,0.75]"},
        {"numbers and commas", "0.25, 0.75", "[0.25,0.75]"},
        {"unreadable", "loud", QString::fromUtf8(QJsonDocument(placeholder).toJson(QJsonDocument::Compact))},
    };
    int n = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        chat::Message voice;
        voice.id = testId('m', n++);
        voice.conversationId = kChat1;
        voice.senderId = kOwnerB;
        voice.type = QStringLiteral("voice");
        voice.mediaPath = note;
        voice.mediaDuration = 3000;
        voice.waveformData = c.stored;
        // The result is not looked at: what counts is the row left in the database, even with a
        // transport that answers 500.
        run(service->forwardMessage(voice, {kChat1}));
        // Rows of earlier cases stay in the table, so only the highest sequence number belongs to
        // this one.
        const auto rows = db().select(QStringLiteral("SELECT waveform_data FROM messages WHERE type = 'voice' "
                                                     "ORDER BY sequence_number DESC LIMIT 1"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].at(0).toText(), c.expected);
    }

    chat::Message document;
    document.id = testId('m', 30);
    document.conversationId = kChat1;
    document.senderId = kOwnerB;
    document.type = QStringLiteral("document");
    // No original name is set, and the file's name on disk, 3f9a.bin, must not take its place.
    document.mediaPath = touch(support("document_messages/3f9a.bin"));
    run(service->forwardMessage(document, {kChat1}));
    const auto documents = db().select(QStringLiteral("SELECT original_filename FROM messages WHERE type = 'document'"));
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].at(0).toText(), QStringLiteral("document"));

    // The picked file lies outside the app's folders, which a forward would refuse; a sticker send
    // accepts it and stores its own copy.
    run(service->sendStickerMessage(kChat1, touch(outside("wave.webp"))));
    const auto stickers = db().select(QStringLiteral("SELECT id, media_path FROM messages WHERE type = 'sticker'"));
    ASSERT_EQ(stickers.size(), 1u);
    const QString id = stickers[0].at(0).toText();
    EXPECT_EQ(stickers[0].at(1).toText(), "sent_stickers/" + id + ".webp") << "the row and its copy carry one id";
    // Comparing the whole listing also catches a leftover or second file in the folder.
    EXPECT_EQ(QDir(support("sent_stickers")).entryList(QDir::Files), QStringList{id + ".webp"});
    EXPECT_TRUE(QDir(support("image_messages")).entryList(QDir::Files).isEmpty()) << "no second copy";
}

// A forwarded video or document carries no size of its source row (the copy's own file
// tells it), and a video's dimensions go on only when every value is a whole number.
TEST_F(ForwardMedia, ForwardedVideosAndDocumentsTakeNoStoredSizeAndOnlyWholeDimensions) {
    make();
    chat::Message document = received(40, "document", touch(support("document_messages/notes.txt")));
    document.originalFilename = QStringLiteral("notes.txt");
    // Deliberately unlike the real five bytes, so a size copied from the source row would show.
    document.mediaSize = 999999;
    run(service->forwardMessage(document, {kChat1}));
    const auto documents = db().select(QStringLiteral("SELECT media_size FROM messages WHERE type = 'document'"));
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].at(0).toInteger(), 5) << "the forwarded file's own length";

    struct Case {
        const char* form;
        QString stored;
        // nullopt means the column must be NULL.
        std::optional<QString> sent;
    };
    // Qt writes object keys in sorted order, so height before width shows that the value was
    // parsed and written anew, not passed through. The text "640" is refused although it reads as
    // a whole number.
    const Case cases[] = {
        {"whole numbers", R"({"width":640,"height":360})", R"({"height":360,"width":640})"},
        {"a fraction", R"({"width":640.5,"height":360})", std::nullopt},
        {"a text", R"({"width":"640","height":360})", std::nullopt},
        {"not JSON", "640x360", std::nullopt},
    };
    int n = 41;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        chat::Message video = received(n++, "video", touch(support("video_messages/clip.mp4")));
        video.mediaSize = 999999;
        video.videoDimensions = c.stored;
        run(service->forwardMessage(video, {kChat1}));
        const auto rows = db().select(QStringLiteral("SELECT media_size, video_dimensions FROM messages WHERE type = "
                                                     "'video' ORDER BY sequence_number DESC LIMIT 1"));
        ASSERT_EQ(rows.size(), 1u);
        // Unlike the document above, which gets its file's length, a forwarded video's row has no
        // size here at all.
        EXPECT_TRUE(rows[0].at(0).isNull()) << "no size of the source row";
        if (c.sent) {
            EXPECT_EQ(rows[0].at(1).toText(), *c.sent);
        } else {
            EXPECT_TRUE(rows[0].at(1).isNull());
        }
    }
}

}  // namespace
