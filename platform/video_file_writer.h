#pragma once

#include <QSize>
#include <QString>

#include <memory>

class QImage;

namespace velm::platform {

// Pictures written one after another as an MPEG-4 video file with FFmpeg's encoder, at a
// fixed rate: what a generated camera records.
class VideoFileWriter {
public:
    VideoFileWriter();
    ~VideoFileWriter();
    VideoFileWriter(const VideoFileWriter&) = delete;
    VideoFileWriter& operator=(const VideoFileWriter&) = delete;

    // Opens the file for pictures of that size (even sides) at fps a second; false when
    // it cannot be written.
    bool open(const QString& path, QSize size, int fps);
    bool isOpen() const { return state_ != nullptr; }
    // The next picture, scaled to the file's size when it differs; false on a failure.
    bool write(const QImage& picture);
    // Writes what the encoder still holds and closes the file; false when it is unusable.
    bool finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velm::platform
