// The school's tables against parents who try what they must not: reading another
// parent's children, notes, enrolments and group events, writing any school row, and
// reading without signing in.
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/school_rows.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendUser;
using test::SchoolRows;

namespace {

// Both company keys are new for each test, so rows left by other tests belong to other schools and
// do not disturb the exact lists compared here.
class SchoolRules : public ::testing::Test {
protected:
    // Asks for the whole table without a filter, so what comes back is just what the row rules let
    // this parent see. The keys are sorted because the query sets no order, and a caller must sort
    // its expected list the same way. A misspelt column gives empty strings, not an error.
    QStringList keysSeen(const BackendUser& as, const QString& table, const char* key) {
        const auto read = school.read(as.accessToken, table + "?select=*");
        EXPECT_EQ(read.status, 200) << read.body.toStdString();
        QStringList keys;
        for (const auto& row : read.json.toArray()) keys << row.toObject().value(QLatin1String(key)).toString();
        keys.sort();
        return keys;
    }

    BackendClient backend;
    // Keeps a reference to the client above. Members are built in the order they are declared, so
    // backend has to stay first.
    SchoolRows school{backend};
    const QString company = SchoolRows::newKey("school-");
    const QString otherCompany = SchoolRows::newKey("school-");
};

// The lists are compared for equality, so a row too many fails the test just as a missing one
// does.
TEST_F(SchoolRules, AParentReadsOnlyTheirChildrensRowsAndTheSchoolsPublicEvents) {
    const BackendUser anna = backend.signUp("ParA");
    const BackendUser boris = backend.signUp("ParB");
    const QString mia = SchoolRows::newKey("mia-");
    const QString tom = SchoolRows::newKey("tom-");
    // Both parents belong to the same school but to different groups, so the school's key alone
    // cannot explain what separates their rows.
    school.enrol(anna, mia, "ladybirds", company, "Mia");
    school.enrol(boris, tom, "owls", company, "Tom");

    const QString annaEvent = school.calendarEvent(SchoolRows::newKey("ev-"), company, "ladybirds", "Ladybirds trip")
                                  .value("external_event_id").toString();
    const QString borisEvent = school.calendarEvent(SchoolRows::newKey("ev-"), company, "owls", "Owls trip")
                                   .value("external_event_id").toString();
    // A null group marks the event as open to the school's parents, so this key is expected in
    // both lists below.
    const QString publicEvent = school.calendarEvent(SchoolRows::newKey("ev-"), company, QJsonValue(), "Summer fair")
                                    .value("external_event_id").toString();
    // Another school's public event is not this school's parents' business.
    school.calendarEvent(SchoolRows::newKey("ev-"), otherCompany, QJsonValue(), "Elsewhere");
    const QString annaNote = school.note(mia, company, "Mia slept well").value("id").toString();
    const QString borisNote = school.note(tom, company, "Tom lost a tooth").value("id").toString();
    const QString annaAttendance =
        school.attendanceEvent(SchoolRows::newKey("at-"), company, {mia}, "Swimming").value("external_event_id").toString();
    const QString borisAttendance =
        school.attendanceEvent(SchoolRows::newKey("at-"), company, {tom}, "Judo").value("external_event_id").toString();

    struct Case {
        // A reference is enough because both parents live until the end of the test.
        const BackendUser& parent;
        QStringList calendar, notes, attendance, students;
    };
    const Case cases[] = {
        {anna, {annaEvent, publicEvent}, {annaNote}, {annaAttendance}, {mia}},
        {boris, {borisEvent, publicEvent}, {borisNote}, {borisAttendance}, {tom}},
    };
    // Takes a copy, since the array is const and the lists are sorted in place. The keys end in
    // random digits, so their sorted order cannot be written down beforehand.
    for (Case c : cases) {
        SCOPED_TRACE(c.parent.username.toStdString());
        for (auto* list : {&c.calendar, &c.notes, &c.attendance}) list->sort();
        EXPECT_EQ(keysSeen(c.parent, "calendar_events", "external_event_id"), c.calendar);
        EXPECT_EQ(keysSeen(c.parent, "student_notes", "id"), c.notes);
        EXPECT_EQ(keysSeen(c.parent, "attendance_events", "external_event_id"), c.attendance);
        EXPECT_EQ(keysSeen(c.parent, "students", "external_id"), c.students);
        // The enrolments are compared by the child's key, so the same one-entry list serves for
        // both tables.
        const QStringList enrolled = keysSeen(c.parent, "parent_enrollments", "student_external_id");
        EXPECT_EQ(enrolled, c.students);
    }

    // Asking by the other child's id or the other parent's id finds nothing either.
    EXPECT_EQ(school.read(anna.accessToken, "student_notes?student_external_id=eq." + tom).json.toArray().size(), 0);
    EXPECT_EQ(school.read(anna.accessToken, "parent_enrollments?parent_user_id=eq." + boris.id).json.toArray().size(),
              0);
    EXPECT_EQ(school.read(anna.accessToken, "calendar_events?group_id=eq.owls").json.toArray().size(), 0);
}

// Boris has the child and the note, and Anna, signed in but unrelated, tries to get at them. What
// counts in the end is what Boris can still read.
TEST_F(SchoolRules, NoParentWritesASchoolRowAndNobodySignedOutReadsOne) {
    const BackendUser anna = backend.signUp("ParW");
    const BackendUser boris = backend.signUp("ParX");
    const QString tom = SchoolRows::newKey("tom-");
    school.enrol(boris, tom, "owls", company, "Tom");
    // The id comes from the stored row and lets Anna aim at exactly this note, so her attempts do
    // not fail merely for lack of its address.
    const QString note = school.note(tom, company, "Tom lost a tooth").value("id").toString();

    // Anna enrols herself to Boris's child, writes a note, rewrites his note, deletes it.
    const QJsonObject enrolment{{"parent_user_id", anna.id}, {"student_external_id", tom}, {"group_id", "owls"},
                                {"company_id", company}};
    const auto self = backend.send("POST", "/rest/v1/parent_enrollments", QJsonDocument(enrolment).toJson(),
                                   {{"Content-Profile", "nursery"}}, anna.accessToken);
    // Any error status will do: the rule is that the write is refused, not which code says so.
    EXPECT_GE(self.status, 400) << self.body.toStdString();
    const QJsonObject forged{{"student_external_id", tom}, {"company_id", company}, {"note", "forged"}};
    EXPECT_GE(backend.send("POST", "/rest/v1/student_notes", QJsonDocument(forged).toJson(),
                           {{"Content-Profile", "nursery"}}, anna.accessToken).status,
              400);
    // The answers to the change and the delete are not looked at, since a request on rows hidden
    // from the caller can succeed with zero rows. The read below decides.
    backend.send("PATCH", "/rest/v1/student_notes?id=eq." + note, R"({"note":"changed"})",
                 {{"Content-Profile", "nursery"}}, anna.accessToken);
    backend.send("DELETE", "/rest/v1/student_notes?id=eq." + note, {}, {{"Content-Profile", "nursery"}},
                 anna.accessToken);
    // Read with Boris's token: one row means the delete had no effect, and the original text means
    // the change had none.
    const auto kept = school.read(boris.accessToken, "student_notes?id=eq." + note).json.toArray();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept.first()["note"].toString(), "Tom lost a tooth");
    // Checks that the refused enrolment left no row behind, which would have opened Tom's data to
    // her.
    EXPECT_TRUE(keysSeen(anna, "parent_enrollments", "student_external_id").isEmpty());

    // Without a session (the anonymous key alone) the schema refuses every read.
    for (const char* table : {"calendar_events", "student_notes", "parent_enrollments", "students"}) {
        SCOPED_TRACE(table);
        const auto anonymous = school.read({}, QString::fromLatin1(table));
        EXPECT_GE(anonymous.status, 400) << anonymous.body.toStdString();
        // The child, the enrolment and the note written above all contain this name, so an error
        // answer that carried row data would show it.
        EXPECT_FALSE(anonymous.body.contains("Tom"));
    }
}

}  // namespace
