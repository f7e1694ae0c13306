/*
 * Fills and reads the "nursery" schema through the REST interface. Writes carry the service token,
 * while reads carry whatever token the caller passes, so a test can set rows up freely and then
 * look at them as a parent. The named helpers go through insert(), which reports a refused write
 * as a test failure and gives back the stored row, from which callers take the keys and ids to
 * expect later.
 */
#pragma once

#include "tests/backend/http/backend_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

namespace velm::test {

// The school's side of the "nursery" tables: what its own system writes as the service
// role, and what a parent's token reads back.
class SchoolRows {
public:
    // Only a reference is kept, so the client must outlive this object.
    explicit SchoolRows(BackendClient& backend) : backend_(backend) {}

    // Adds 12 random hex digits to the prefix, so "mia-" gives a key of 16 characters. Fresh keys
    // keep rows of different tests and runs apart.
    static QString newKey(const QString& prefix) {
        return prefix + QUuid::createUuid().toString(QUuid::Id128).left(12);
    }

    // Inserts one row; answers it as stored.
    QJsonObject insert(const QString& table, const QJsonObject& row) {
        // Content-Profile picks the schema for a write, as Accept-Profile does for a read.
        const auto written = backend_.send("POST", "/rest/v1/" + table, body(row),
                                           {{"Content-Profile", "nursery"}, {"Prefer", "return=representation"}},
                                           backend_.serviceToken());
        // A failure is reported but does not stop the test: the caller then gets an empty object,
        // whose fields read as empty strings.
        EXPECT_EQ(written.status, 201) << table.toStdString() << ": " << written.body.toStdString();
        return written.json.toArray().first().toObject();
    }
    // Changes the rows the filter ("id=eq.…") names; the server stamps a new updated_at.
    void update(const QString& table, const QString& filter, const QJsonObject& values) {
        const auto written = backend_.send("PATCH", "/rest/v1/" + table + "?" + filter, body(values),
                                           {{"Content-Profile", "nursery"}}, backend_.serviceToken());
        // Integer division lets 200 and 204 both pass. The number of rows changed is not checked.
        EXPECT_EQ(written.status / 100, 2) << table.toStdString() << ": " << written.body.toStdString();
    }
    // The rows a token sees, or the refusal.
    BackendResponse read(const QString& bearer, const QString& tableAndQuery) {
        // Makes no check of its own, because a refusal is a result some tests expect.
        return backend_.send("GET", "/rest/v1/" + tableAndQuery, {}, {{"Accept-Profile", "nursery"}}, bearer);
    }

    // A child of the school with the parent enrolled to it in the group.
    void enrol(const BackendUser& parent, const QString& student, const QString& group, const QString& company,
               const QString& name) {
        insert("students", {{"external_id", student}, {"company_id", company}, {"name", name}});
        // The names are stored beside the keys, and the group's name is built from its id: "owls"
        // gives "Group owls".
        insert("parent_enrollments", {{"parent_user_id", parent.id},
                                      {"student_external_id", student},
                                      {"group_id", group},
                                      {"student_name", name},
                                      {"group_name", "Group " + group},
                                      {"company_id", company}});
    }
    // The group is a JSON value so that a null can be passed, which makes the event one for the
    // whole school.
    QJsonObject calendarEvent(const QString& key, const QString& company, const QJsonValue& group,
                              const QString& title, const QString& date = "2027-03-01T09:00:00Z") {
        return insert("calendar_events", {{"external_event_id", key},
                                          {"title", title},
                                          {"event_date", date},
                                          {"company_id", company},
                                          {"group_id", group},
                                          {"event_type", "task"}});
    }
    QJsonObject note(const QString& student, const QString& company, const QString& text) {
        return insert("student_notes", {{"student_external_id", student}, {"company_id", company}, {"note", text}});
    }
    // One event can name several children; the date and start time are fixed on the same day.
    QJsonObject attendanceEvent(const QString& key, const QString& company, const QJsonArray& students,
                                const QString& name) {
        return insert("attendance_events", {{"external_event_id", key},
                                            {"name", name},
                                            {"company_id", company},
                                            {"event_type", "one_time"},
                                            {"event_date", "2027-03-02"},
                                            {"start_time", "2027-03-02T08:00:00Z"},
                                            {"student_external_ids", students}});
    }

private:
    static QByteArray body(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
    BackendClient& backend_;
};

}  // namespace velm::test
