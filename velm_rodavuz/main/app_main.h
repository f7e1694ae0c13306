#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The application's entry point: the fixed start-up order up to the root view. Answers
// false when a step failed (logged as "ZONE ERROR: "); the steps after it did not run.
QCoro::Task<bool> startApplication(QString envFilePath);

}  // namespace velm::app
