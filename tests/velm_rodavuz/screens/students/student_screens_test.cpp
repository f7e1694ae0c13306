// The student list and a child's notes as the parent sees them: cards in the enrolments'
// order with their notes' counts, the loading, empty and error views, the refresh that
// runs one sync and reloads, the notes' times, authors and attachments, and the preview.
#include "core/providers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/school/stored_student_note.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/student_providers.h"
#include "velm_rodavuz/screens/students/student_list_screen.h"
#include "velm_rodavuz/screens/students/student_notes_screen.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVariantMap>

#include <tuple>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

// Stands in for the enrolments' query. An empty optional means the read fails, an empty list means
// it succeeds with no children. Since this is a coroutine, the throw is kept in the task and
// reaches whoever awaits it, not the caller that started it. The shared pointer is taken by value,
// so the task owns its share of the answer.
QCoro::Task<QList<EnrollmentEntry>> answerStudentEntries(std::shared_ptr<std::optional<QList<EnrollmentEntry>>> entries) {
    if (!*entries) throw std::runtime_error("PostgrestError: enrolments unreadable");
    QList<EnrollmentEntry> out = **entries;
    co_return out;
}

// Gives each test a provider scope, a signed-out world of services and a sync it can count or make
// fail. The screens take references to these members through host(), so a screen has to be a local
// of the test body, where it goes before the fixture does.
class StudentScreensTest : public ::testing::Test {
protected:
    StudentScreensTest() {
        // The lambda holds its own share of the same optional, so a test that assigns to *entries
        // changes what the next read answers. The three children differ on purpose: one complete,
        // one without a name and with an empty group, one without an id or a name.
        scope.overrideWith(studentListProvider, [entries = entries](const core::ProviderRef&) { return answerStudentEntries(entries); });
        *entries = QList<EnrollmentEntry>{
            {{"student_external_id", "mia"}, {"student_name", "Mia"}, {"group_name", "Ladybirds"}},
            {{"student_external_id", "tom"}, {"group_name", ""}},
            {{"group_name", "Owls"}},
        };
    }
    // The destructor's body runs before the members are destroyed, so the database is disposed of
    // while the temporary folder and the fake clock still exist.
    ~StudentScreensTest() override { AppDatabase::disposeInstance(); }

    StudentScreensHost host() {
        StudentScreensHost h{&scope, [this]() -> Navigator& { return navigator; },
                             [this]() -> SnackBarHost& { return snackBars; }, [this]() -> DialogService& { return dialogs; }};
        // A refresh on either screen therefore ends up in the fixture's own sync(), where it is
        // counted.
        h.triggerSync = [this]() { return sync(); };
        return h;
    }
    // Counts first, then fails or sleeps, so the count covers passes that are still running or
    // that failed. The sleep ends when the fake clock is advanced by 1000.
    QCoro::Task<> sync() {
        ++syncs;
        // Thrown before the sleep, so a failing refresh comes to its end without moving the clock.
        if (syncFails) throw std::runtime_error("SocketFailure: offline");
        co_await core::sleep(1000);
    }
    // The names and addresses are JSON arrays given as text, matched by position. The note's own
    // text comes out as "Note " and its id, which is what the notes' test looks for.
    static void note(const char* id, const char* student, const char* created, std::optional<QString> names = {},
                     std::optional<QString> urls = {}, std::optional<QString> author = {}) {
        test::storeStudentNote(id, student, created, std::move(names), std::move(urls), std::move(author));
    }
    // Gives one string for each row, in order. A missing key yields an empty string and a number
    // its digits, so a count of 2 is compared as "2".
    static QStringList column(const QVariantList& rows, const char* key) {
        QStringList out;
        for (const QVariant& row : rows) out << row.toMap().value(QLatin1String(key)).toString();
        return out;
    }
    // The clock is flushed before Qt's events are handled, so what the flush posts to the event
    // loop is delivered in the same call.
    void settle() {
        clock.clock.flush();
        QCoreApplication::processEvents();
    }

    // Members are built from the top down and destroyed from the bottom up: the clock and the
    // folder are there before the scope and outlast it.
    test::FakeClockScope clock;
    test::TempDir dir;
    test::LogCapture logs;
    core::ProviderScope scope;
    Navigator navigator;
    // Built from the navigator, so it has to stay declared after it.
    DialogService dialogs{navigator};
    SnackBarHost snackBars;
    std::shared_ptr<std::optional<QList<EnrollmentEntry>>> entries = std::make_shared<std::optional<QList<EnrollmentEntry>>>();
    int syncs = 0;
    bool syncFails = false;
};

TEST_F(StudentScreensTest, TheListShowsEveryEnrolmentWithItsNotesCount) {
    note("m1", "mia", "2025-03-07T09:30:00Z");
    note("m2", "mia", "2025-03-08T09:30:00Z");
    note("z1", "zed", "2025-03-08T10:00:00Z");
    StudentListScreen screen(host());
    settle();
    ASSERT_EQ(screen.state(), "list");
    const QVariantList rows = screen.rows();
    // The name falls back step by step: the stored name, then the id ("tom"), then the place in
    // the list counted from one, so the third row becomes "Student 3".
    EXPECT_EQ(column(rows, "name"), (QStringList{"Mia", "tom", "Student 3"}));
    // An empty group drops out together with its bullet, while a missing id leaves its label with
    // nothing behind it.
    EXPECT_EQ(column(rows, "subtitle"),
              (QStringList{"Ladybirds • Student ID: mia", "Student ID: tom", "Owls • Student ID: "}));
    // Tom has no notes (no badge); Zed's note has no enrolment and is not listed.
    EXPECT_EQ(column(rows, "noteCount"), (QStringList{"2", "0", "0"}));

    screen.openStudent(0);
    // An assertion that stops the test, because back() on an empty list of routes is undefined.
    ASSERT_EQ(navigator.routes().size(), 1u);
    EXPECT_EQ(navigator.routes().back().name, "studentNotes");
    EXPECT_EQ(navigator.routes().back().arguments.value("studentExternalId").toString(), "mia");
    EXPECT_EQ(navigator.routes().back().arguments.value("studentName").toString(), "Mia");
}

TEST_F(StudentScreensTest, TheListTellsEmptyAndFailedApartAndRetries) {
    *entries = QList<EnrollmentEntry>{};
    {
        // Lives in a block of its own, so this screen is gone before the provider's answer is
        // dropped and a new one is read.
        StudentListScreen screen(host());
        settle();
        EXPECT_EQ(screen.state(), "empty");
    }
    // Without this the second screen could be given the empty list already read, and the failure
    // would not show.
    scope.invalidate(studentListProvider);
    // The arrow matters: it empties the optional inside, which the provider sees. A dot would only
    // let go of the fixture's pointer and leave the provider's answer as it was.
    entries->reset();
    StudentListScreen screen(host());
    settle();
    EXPECT_EQ(screen.state(), "error");
    EXPECT_EQ(screen.errorText(), "Error loading students: PostgrestError: enrolments unreadable");
    EXPECT_EQ(logs.texts().filter("Error loading students: ").size(), 1);
    *entries = QList<EnrollmentEntry>{{{"student_external_id", "mia"}, {"student_name", "Mia"}}};
    // The test doesn't invalidate the provider here, so the retry itself has to bring about the
    // new read.
    screen.retry();
    settle();
    EXPECT_EQ(screen.state(), "list");
    EXPECT_EQ(column(screen.rows(), "name"), QStringList{"Mia"});
}

TEST_F(StudentScreensTest, ARefreshRunsOneSyncThenReloadsAndASecondTapDoesNothing) {
    StudentListScreen screen(host());
    settle();
    EXPECT_EQ(column(screen.rows(), "noteCount"), (QStringList{"0", "0", "0"}));
    // Stored after the first load, so the count stays at 0 until a reload reads the notes again.
    note("m1", "mia", "2025-03-07T09:30:00Z");
    screen.refresh();
    // Falls while the first refresh is still waiting for its sync, so it must not start another:
    // the count below stays at 1.
    screen.refresh();
    EXPECT_TRUE(screen.refreshing());
    EXPECT_EQ(syncs, 1);
    // Ends the sync's sleep, but not the pause that follows it.
    clock.clock.advance(1000);
    // Not yet reloaded: the pause after the pass runs first.
    EXPECT_EQ(column(screen.rows(), "noteCount"), (QStringList{"0", "0", "0"}));
    clock.clock.advance(StudentListScreen::kSettleMs);
    settle();
    EXPECT_FALSE(screen.refreshing());
    EXPECT_EQ(column(screen.rows(), "noteCount"), (QStringList{"1", "0", "0"}));

    // From here the sync throws at once. The refresh must still clear its flag, report the error
    // and keep the list it had.
    syncFails = true;
    screen.refresh();
    settle();
    EXPECT_FALSE(screen.refreshing());
    EXPECT_EQ(snackBars.text(), "Error refreshing: SocketFailure: offline");
    EXPECT_EQ(screen.state(), "list");
}

TEST_F(StudentScreensTest, ANotesScreenShowsTimesAuthorsAndAttachmentsAsStored) {
    // Carries an offset: 09:30 at +02:00 is shown as 07:30. The other note has no offset and keeps
    // its 16:05.
    note("old", "mia", "2025-03-07T09:30:00+02:00", std::nullopt, std::nullopt, QStringLiteral("Ms Berg"));
    note("new", "mia", "2025-03-08T16:05:00",
         QStringLiteral(R"(["cat.jpg","report.PDF","plan.docx","song.mp3"])"),
         QStringLiteral(R"(["https://x/student_note_attachments/mia/cat.jpg","u","u","u"])"));
    note("tom", "tom", "2025-03-08T10:00:00Z");
    StudentNotesScreen screen(host(), "mia", "Mia");
    settle();
    EXPECT_EQ(screen.title(), "Notes for Mia");
    // The screen was given an id and a name only, so the group comes from the child's enrolment.
    EXPECT_EQ(screen.groupName(), "Ladybirds");
    ASSERT_EQ(screen.state(), "list");
    const QVariantList notes = screen.notes();
    EXPECT_EQ(column(notes, "text"), (QStringList{"Note new", "Note old"}));
    EXPECT_EQ(column(notes, "time"), (QStringList{"08/03/2025 16:05", "07/03/2025 07:30"}));
    EXPECT_EQ(column(notes, "author"), (QStringList{"", "Ms Berg"}));
    const QVariantList attachments = notes[0].toMap().value("attachments").toList();
    // The kind follows the stored name's extension in either case, so "report.PDF" counts as a
    // pdf; one without a kind of its own, such as mp3, is a plain file.
    EXPECT_EQ(column(attachments, "icon"), (QStringList{"image", "pdf", "document", "file"}));
    // No sizes or types were stored with this note, so the detail falls back to zero bytes and the
    // general type.
    EXPECT_EQ(column(attachments, "detail").first(), "0 B • application/octet-stream");
    EXPECT_TRUE(notes[1].toMap().value("attachments").toList().isEmpty());

    // A picture opens the preview; without a backend it ends as a broken picture.
    screen.openAttachment(0, 0);
    settle();
    EXPECT_TRUE(screen.previewOpen());
    EXPECT_FALSE(screen.previewLoading());
    EXPECT_TRUE(screen.previewFailed());
    screen.closePreview();
    EXPECT_FALSE(screen.previewOpen());
    // Any other file goes to the download, which reports its own failure.
    screen.openAttachment(0, 1);
    settle();
    EXPECT_TRUE(snackBars.text().startsWith("Error downloading attachment: ")) << snackBars.text().toStdString();
    EXPECT_EQ(dialogs.currentHandle(), 0);
}

TEST_F(StudentScreensTest, ANotesScreenWithoutNotesSaysSoAndARefreshReloadsIt) {
    StudentNotesScreen screen(host(), "tom", "tom");
    settle();
    EXPECT_EQ(screen.state(), "empty");
    EXPECT_EQ(screen.groupName(), "");
    note("t1", "tom", "2025-03-08T10:00:00Z");
    screen.refresh();
    // One step covers both waits, the sync's 1000 and the pause after it.
    clock.clock.advance(1000 + StudentNotesScreen::kSettleMs);
    settle();
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(screen.state(), "list");
    EXPECT_FALSE(screen.refreshing());
}

// The two screens drawn by Qt Quick's default renderer in both themes, with the seam's
// data: three children, notes with and without files (VELM_SCREENSHOT_DIR keeps them).
TEST_F(StudentScreensTest, ScreenshotsInBothThemes) {
    note("m1", "mia", "2025-03-07T09:30:00Z", QStringLiteral(R"(["Mia's painting.jpg","Term report.pdf","Menu.docx"])"),
         QStringLiteral(R"(["https://x/student_note_attachments/mia/a.jpg","u","u"])"), QStringLiteral("Ms Berg"));
    note("m2", "mia", "2025-03-08T16:05:00Z", std::nullopt, std::nullopt, QStringLiteral("Mr Lind"));
    note("m3", "mia", "2025-03-06T08:15:00Z");
    note("t1", "tom", "2025-03-05T12:00:00Z");
    {
        StudentNotesCompanion c;
        c.noteId = QStringLiteral("m1");
        c.note = QStringLiteral("Mia painted a cat with three tails today and told everyone about it at lunch.");
        // Sizes and types line up by position with the three names stored above: the painting, the
        // report, the menu.
        c.attachmentSizes = QStringLiteral("[482133, 1843200, 25600]");
        c.attachmentTypes = QStringLiteral(R"(["image/jpeg","application/pdf","application/vnd.openxmlformats-officedocument.wordprocessingml.document"])");
        AppDatabase::instance().upsertStudentNote(c);
        // Cleared so that the first note's sizes and types aren't carried into the second.
        c = {};
        c.noteId = QStringLiteral("m2");
        c.note = QStringLiteral("Slept well after lunch, ate all her vegetables.");
        AppDatabase::instance().upsertStudentNote(c);
    }
    // Both screens are loaded once and drawn in both themes; the colours, the engine and the
    // window are made anew.
    StudentListScreen list(host());
    StudentNotesScreen notes(host(), "mia", "Mia");
    settle();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ThemeColors colors;
        colors.setDark(dark);
        // The first tuple spells out its type because the list takes it from there; the pointers
        // to two different screens then both convert to QObject*.
        for (const auto& [file, model, name] : {std::tuple<const char*, QObject*, const char*>{"StudentListScreen", &list, "students-list"},
                                                {"StudentNotesScreen", &notes, "student-notes"}}) {
            QQmlEngine engine;
            QQuickWindow window;
            auto view = test::showThemedScreen(
                engine, window, test::themedScreenFrame(file, "model"),
                {{"model", QVariant::fromValue<QObject*>(model)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
                QSize(480, 720));
            ASSERT_TRUE(view);
            // Drawing and event handling take turns, so work queued by one frame is done before
            // the next, and the saved picture isn't the very first frame.
            for (int frame = 0; frame < 3; ++frame) {
                window.grabWindow();
                QCoreApplication::processEvents();
            }
            test::saveScreenshot(window, QString::fromLatin1(name), dark);
        }
    }
}

}  // namespace
