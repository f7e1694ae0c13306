#pragma once

#include <QSizeF>
#include <QString>

#include <optional>

namespace velm::app {

// The decoded sizes of images, by message id, kept across runs in
// "image_intrinsic_dimensions.json" of the application-support folder, so that an image seen
// before gets its shape at its first layout. At most 8000 ids, the oldest recorded leaving
// first; writes are debounced to one 450 ms after the last recording. Main thread only.
class PersistentImageDimensionsCache {
public:
    static constexpr int kMaxEntries = 8000;
    static constexpr qint64 kFlushDelayMs = 450;

    // Binds the file in the application-support folder and loads it (once per process).
    static void init();
    // The remembered size, or none (always none before init).
    static std::optional<QSizeF> intrinsicSizeFor(const QString& messageId);
    // Remembers a decoded size; sizes that are not finite and above 0 are ignored.
    static void recordIntrinsic(const QString& messageId, qreal width, qreal height);

    // Tests: binds another file (nothing loaded yet), or forgets everything when empty.
    static void bindForTests(const QString& file);

private:
    static void loadFromDisk();
    static void scheduleFlush();
    static void flushNow();
};

}  // namespace velm::app
