#pragma once

#include "velm_rodavuz/utils/screen_scope.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class SnackBarHost;

// The picture as uploaded: the middle square of the image, at most 800 pixels across, as a
// JPEG of quality 85; none when the file is not a readable image.
std::optional<QByteArray> avatarJpeg(const QString& imagePath);

// The optional profile-photo step after a registration. "Next" without a photo is the
// skip; with one it uploads it, and either way the step completes.
class ProfileSetupViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString imagePath READ imagePath NOTIFY changed)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)

public:
    struct Actions {
        std::function<std::optional<QString>()> signedInUserId;
        // The public address of the uploaded avatar, or none.
        std::function<QCoro::Task<std::optional<QString>>(QByteArray jpeg, QString userId)> upload;
        static Actions live();
    };

    ProfileSetupViewModel(Actions actions, SnackBarHost& snacks, QObject* parent = nullptr);
    ~ProfileSetupViewModel() override;

    QString imagePath() const { return imagePath_; }
    bool hasImage() const { return !imagePath_.isEmpty(); }
    bool saving() const { return saving_; }
    QString hint() const;
    QString buttonText() const;

    // A picked file; a file that is no image is refused with a snack.
    Q_INVOKABLE void setImage(const QString& path);
    Q_INVOKABLE void removeImage();
    // Asks the host for a picture from the camera or the library; it answers with setImage.
    Q_INVOKABLE void pickImage() { Q_EMIT imagePickRequested(); }
    Q_INVOKABLE void next();
    QCoro::Task<> saveAndContinue();

Q_SIGNALS:
    void changed();
    void completed();
    void imagePickRequested();

private:
    Actions actions_;
    SnackBarHost& snacks_;
    ScreenScope scope_;
    QString imagePath_;
    bool saving_ = false;
};

}  // namespace velm::app
