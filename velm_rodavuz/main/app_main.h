#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The application's entry point: the fixed start-up order up to the root view. Answers
// the error of the step that failed (logged as "ZONE ERROR: "; the steps after it did not
// run), or an empty text.
QCoro::Task<QString> startApplication(QString envFilePath);

}  // namespace velm::app
