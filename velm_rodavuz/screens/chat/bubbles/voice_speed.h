#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The speed chips of the voice bubbles and the voice bar: the player's next speed, then
// the mirrored speed refreshed; `done` is logged after.
QCoro::Task<> cycleVoiceSpeed(QString done);
// "1.0×" for the speed.
QString voiceSpeedLabel(double speed);

}  // namespace velm::app
