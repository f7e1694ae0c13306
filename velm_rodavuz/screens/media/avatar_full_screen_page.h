#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class GroupAvatarLoader;

// One avatar picture on a page of its own, large and zoomable: a local file, or a network
// address fetched into the avatar cache first (never handed to the view, which would load
// any host it names); without one, the opener's placeholder letter (or nothing).
class AvatarFullScreenPage : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString heroTag READ heroTag CONSTANT)
    // Empty when there is no picture to load, and while a network picture is fetched.
    Q_PROPERTY(QUrl imageUrl READ imageUrl NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QString placeholderInitial READ placeholderInitial CONSTANT)
    // Where the opener's small avatar is drawn, in window coordinates: the picture flies from
    // there into its square and back; empty: it shows in place.
    Q_PROPERTY(QRectF heroFrom READ heroFrom CONSTANT)

public:
    // The local file of a picture's network address; none when it is refused or fails.
    using Load = std::function<QCoro::Task<std::optional<QString>>(QString address)>;

    // load: how a network address becomes a local file; none: such an address shows nothing.
    AvatarFullScreenPage(QString imageSource, QString title, QString heroTag, QString placeholderInitial = {},
                         Load load = {}, QObject* parent = nullptr);

    // A person's picture through the loader, which fetches only their folder of the
    // backend's avatars bucket; a group's, which fetches only that bucket.
    static Load personsPicture(std::shared_ptr<GroupAvatarLoader> loader, QString userId);
    static Load groupsPicture(std::shared_ptr<GroupAvatarLoader> loader, QString conversationId);

    // A path that begins with "/" or holds a drive (":\").
    static bool isLocalPath(const QString& text);

    // Fetches a network picture (nothing for a local one).
    void start();

    QString title() const { return title_; }
    QString heroTag() const { return heroTag_; }
    QUrl imageUrl() const;
    bool failed() const { return failed_; }
    QString placeholderInitial() const { return placeholderInitial_; }
    QRectF heroFrom() const { return heroFrom_; }
    void setHeroFrom(const QRectF& from) { heroFrom_ = from; }

Q_SIGNALS:
    void changed();

private:
    // A web address the source names; empty for a file or anything else.
    QUrl networkAddress() const;
    static QCoro::Task<> showWhenFetched(QPointer<AvatarFullScreenPage> self, QCoro::Task<std::optional<QString>> loading);
    void showFetched(std::optional<QString> path);

    QString source_;
    QString title_;
    QString heroTag_;
    QString placeholderInitial_;
    Load load_;
    std::optional<QString> fetched_;
    bool failed_ = false;
    QRectF heroFrom_;
};

}  // namespace velm::app
