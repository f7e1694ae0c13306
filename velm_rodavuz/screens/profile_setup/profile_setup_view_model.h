#pragma once

#include "velm_rodavuz/utils/screen_scope.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class SnackBarHost;

// The optional profile-photo step after a registration. "Next" without a photo is the
// skip; with one it uploads it, and either way the step completes.
class ProfileSetupViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString imagePath READ imagePath NOTIFY changed)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
    // The sheet of the photo circle: its choices, then the library's photos.
    Q_PROPERTY(bool pickerOpen READ pickerOpen NOTIFY changed)
    Q_PROPERTY(bool libraryOpen READ libraryOpen NOTIFY changed)
    Q_PROPERTY(QStringList libraryPhotos READ libraryPhotos NOTIFY changed)

public:
    struct Actions {
        std::function<std::optional<QString>()> signedInUserId;
        // Prepares and uploads the picture of the file: its public address, or none.
        std::function<QCoro::Task<std::optional<QString>>(QString imagePath, QString userId)> upload;
        // The photos the library offers, newest first.
        std::function<QStringList()> libraryPhotos;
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
    bool pickerOpen() const { return pickerOpen_; }
    bool libraryOpen() const { return libraryOpen_; }
    QStringList libraryPhotos() const { return photos_; }
    // The tap on the circle: "Take Photo", "Choose from Gallery" and, with a photo, "Remove Photo".
    Q_INVOKABLE void pickImage();
    Q_INVOKABLE void closePicker();
    // This desktop has no camera to take one with.
    Q_INVOKABLE void takePhoto();
    Q_INVOKABLE void chooseFromLibrary();
    Q_INVOKABLE void choosePhoto(const QString& path);
    Q_INVOKABLE void next();
    QCoro::Task<> saveAndContinue();

Q_SIGNALS:
    void changed();
    void completed();

private:
    Actions actions_;
    SnackBarHost& snacks_;
    ScreenScope scope_;
    QString imagePath_;
    bool saving_ = false;
    bool pickerOpen_ = false;
    bool libraryOpen_ = false;
    QStringList photos_;
};

}  // namespace velm::app
