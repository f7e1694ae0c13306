#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The thumbnail a video bubble makes for a video on this device, asked for once per message
// per process: bubbles rebuilt while it is being made wait for the same one, and one that
// made nothing is not tried again, so a video whose frames cannot be read costs one attempt.
namespace video_thumbnail_memo {

using Maker = std::function<QCoro::Task<std::optional<QString>>(QString videoPath, QString messageId)>;

// The made file when it is known; otherwise, unless an earlier attempt made nothing, `made`
// runs with the file once it exists, while `context` lives.
std::optional<QString> request(const QString& messageId, const QString& videoPath, QObject* context,
                               std::function<void(const QString& file)> made);

// Tests: makes thumbnails with `maker` (none: the received-video thumbnail) and forgets
// every earlier attempt.
void setMakerForTests(Maker maker);

}  // namespace video_thumbnail_memo
}  // namespace velm::app
