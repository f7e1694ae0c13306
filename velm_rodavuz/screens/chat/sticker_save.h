#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::app::sticker_save {

// A received sticker's file added to the user's own pack through the sticker library;
// answers the notice the user is shown, empty when the row names no file.
QCoro::Task<QString> addToMyStickers(QString storedMediaPath);

}  // namespace velm::app::sticker_save
