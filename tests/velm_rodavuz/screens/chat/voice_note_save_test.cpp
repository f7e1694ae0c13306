/*
 * Checks how a voice note is copied into a folder under a name built from the time it was sent.
 * One test puts the sources and a file that already holds the first name into a temporary folder,
 * then runs several saves and a few that must fail. The saves share that folder, so each expected
 * name depends on what earlier rows left there.
 */
#include "velm_rodavuz/screens/chat/voice_note_save.h"

#include "core/date_time.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace velm;
namespace save = velm::app::voice_note_save;

namespace {
void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

// Each save is a new copy named after the message's time: a file already there (the user's,
// or an earlier save of the same note) is never replaced, and the source stays.
TEST(VoiceNoteSave, ACopyIsNamedAfterTheNotesTimeAndNeverReplacesAFile) {
    test::TempDir dirs;
    const core::DateTime sent = core::DateTime::local(2024, 3, 5, 14, 7, 9);
    const QString folder = dirs.file("velm");
    QDir().mkpath(folder);
    QDir().mkpath(dirs.file("voices"));
    const QString wav = dirs.file("voices/voice_1.wav"), bare = dirs.file("voices/note"),
                  dotted = dirs.file("voices/.hidden");
    write(wav, "RIFF wav bytes");
    write(bare, "bare bytes");
    write(dotted, "dotted bytes");
    write(folder + "/velm_voice_2024-03-05_14-07-09.wav", "the user's own file");

    struct Case {
        QString source;
        QString name;
    };
    // The order of the rows matters. The plain .wav name is taken beforehand, so the two saves of
    // the same source get _2 and _3. No .m4a exists yet, so the third row gets the plain name and
    // the fourth has to take _2.
    const Case cases[] = {
        {wav, "velm_voice_2024-03-05_14-07-09_2.wav"},
        {wav, "velm_voice_2024-03-05_14-07-09_3.wav"},
        {bare, "velm_voice_2024-03-05_14-07-09.m4a"},    // no extension
        {dotted, "velm_voice_2024-03-05_14-07-09_2.m4a"},  // a leading dot starts none
    };
    for (const Case& c : cases) {
        const save::Outcome out = save::saveInto(folder, c.source, sent);
        EXPECT_EQ(out.savedName, c.name);
        EXPECT_EQ(out.notice, "Voice saved to Downloads/velm");
        EXPECT_EQ(readAll(folder + "/" + c.name), readAll(c.source)) << c.name.toStdString();
    }
    EXPECT_EQ(readAll(folder + "/velm_voice_2024-03-05_14-07-09.wav"), "the user's own file");
    EXPECT_EQ(readAll(wav), "RIFF wav bytes");

    // An empty path, a file that is not there and a folder all give the same notice and no saved
    // name.
    for (const QString& missing : {QString(), dirs.file("voices/gone.m4a"), dirs.file("voices")}) {
        const save::Outcome out = save::saveInto(folder, missing, sent);
        EXPECT_TRUE(out.savedName.isEmpty());
        EXPECT_EQ(out.notice, "Failed to save voice: Voice file not found");
    }
}
