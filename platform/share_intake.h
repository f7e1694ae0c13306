#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::platform {

// What another program shares into this one. The desktop has no share facility of its
// own: shared content is what the program is started with ("--share PATH_OR_TEXT", or a
// plain path of an existing file), and a later start hands its list to the running
// program over the single-instance channel.
enum class SharedMediaType { image, video, text, file, url };
QString sharedMediaTypeName(SharedMediaType type);

// One shared item: a file's absolute path (for a text or link: the text itself), its kind
// and, for files, the MIME type found by name and content.
struct SharedMediaFile {
    QString path;
    SharedMediaType type = SharedMediaType::text;
    std::optional<QString> mimeType;

    bool operator==(const SharedMediaFile&) const = default;
};

namespace share_intake {

// Bounds on what one start or hand-over may carry; more is cut off, with a log.
inline constexpr int kMaxItems = 100;
inline constexpr int kMaxTextBytes = 64 * 1024;
inline constexpr int kMaxPathBytes = 4096;

// The items of a command line (the arguments after the program name), in order: each
// "--share X" or "--share=X", and every argument that is not an option and names an
// existing file. A file's path is made absolute against workingFolder and a "file://" URL
// becomes its path; anything else stays text as given.
QStringList shareArguments(const QStringList& arguments, const QString& workingFolder);

// The kind of one item: an http(s) link, a file at an absolute path (it must be a regular,
// readable file: anything else is refused, logged, and gives none), or text. An item over
// the size bounds is refused too.
std::optional<SharedMediaFile> classify(const QString& item);
// The accepted items of a list, at most kMaxItems.
QList<SharedMediaFile> classifyAll(const QStringList& items);

}  // namespace share_intake

// The program's source of shared content: what it was started with (asked once, then
// reset) and a stream of what later starts hand over while it runs.
class ShareIntake : public QObject {
    Q_OBJECT

public:
    explicit ShareIntake(QStringList launchItems = {}, QObject* parent = nullptr);

    // The content the program was started with, until reset.
    QList<SharedMediaFile> initialMedia() const;
    void reset();

    // From now on handed-over content goes to received(); what came before is added to
    // the launch content.
    void startStream();
    // A later start's items (raw, as the hand-over carried them).
    void deliver(const QStringList& items);

Q_SIGNALS:
    void received(const QList<velm::platform::SharedMediaFile>& files);
    // A hand-over whose items were all refused.
    void failed(const QString& error);

private:
    QStringList launchItems_;
    bool streaming_ = false;
};

}  // namespace velm::platform
