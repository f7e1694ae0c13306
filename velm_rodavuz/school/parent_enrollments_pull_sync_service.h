#pragma once

#include "velm_rodavuz/school/pull_sync_services.h"

#include <QSet>

namespace velm::app {

// Keeps the local parent_enrollments equal to the signed-in parent's rows of
// "nursery"."parent_enrollments": every pass reads them all, stores each and removes the
// parent's local rows the backend no longer has. Other parents' local rows stay.
class ParentEnrollmentsPullSyncService {
public:
    QCoro::Task<> pullParentEnrollments(SyncProgress progress);

private:
    static void removeStaleEnrollments(const QString& userId, const QSet<QString>& seen);
};

}  // namespace velm::app
