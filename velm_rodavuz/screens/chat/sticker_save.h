#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::app {
enum class SnackTone;
}

namespace velm::app::sticker_save {

// What the user is told, and in which tone.
struct Notice {
    QString text;
    SnackTone tone;
};

// A received sticker's file added to the user's own pack through the sticker library;
// answers the notice the user is shown, an empty text when the row names no file.
QCoro::Task<Notice> addToMyStickers(QString storedMediaPath);

}  // namespace velm::app::sticker_save
