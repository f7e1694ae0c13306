#pragma once

#include "core/providers.h"
#include "velm_rodavuz/school/student_providers.h"
#include "velm_rodavuz/screens/students/student_screens_host.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QVariantList>

namespace velm::app {

// "Students": the parent's enrolled children, each with the number of notes about them;
// a row opens that child's notes.
class StudentListScreen : public QObject {
    Q_OBJECT
    // "loading", "error", "empty" or "list".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // Each row: {"studentId", "name", "subtitle", "noteCount"}.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)

public:
    static constexpr qint64 kSettleMs = 500;
    static constexpr qint64 kSnackMs = 3000;

    explicit StudentListScreen(StudentScreensHost host, QObject* parent = nullptr);
    ~StudentListScreen() override;

    QString state() const;
    QString errorText() const;
    QVariantList rows() const;
    bool refreshing() const { return refreshing_; }

    // Loads again what failed: the enrolments, else the notes.
    Q_INVOKABLE void retry();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void openStudent(int index);

    QCoro::Task<> runRefresh();

Q_SIGNALS:
    void changed();

private:
    void update();

    StudentScreensHost host_;
    ScreenScope screen_;
    core::Subscription<core::FutureElement<QList<EnrollmentEntry>>> students_;
    core::Subscription<core::FutureElement<std::vector<StudentNote>>> notes_;
    bool refreshing_ = false;
    QString loggedError_;
};

// The name a card shows: the entry's "student_name", else its student id, else
// "Student " + (index + 1).
QString studentCardName(const EnrollmentEntry& entry, int index);

}  // namespace velm::app
