#pragma once

#include "velm_rodavuz/screens/chat/camera_capture_screen.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class TemporaryFileHold;
}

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
    // The sheet of the photo circle, and the system's dialog for a picture of the gallery.
    Q_PROPERTY(bool pickerOpen READ pickerOpen NOTIFY changed)
    Q_PROPERTY(bool galleryOpen READ galleryOpen NOTIFY changed)
    // Where the gallery's dialog opens: the Pictures folder.
    Q_PROPERTY(QUrl galleryFolder READ galleryFolder CONSTANT)
    // The camera page over the screen while "Take Photo" has it open.
    Q_PROPERTY(QObject* camera READ cameraHost CONSTANT)

public:
    struct Actions {
        std::function<std::optional<QString>()> signedInUserId;
        // Prepares and uploads the picture of the file: its public address, or none.
        std::function<QCoro::Task<std::optional<QString>>(QString imagePath, QString userId)> upload;
        // The camera page that takes a photo: its photo, or the gallery asked for instead.
        std::function<std::unique_ptr<CameraCaptureScreen>(CameraCaptureScreen::Callbacks)> openCamera;
        std::function<QString()> picturesFolder;
        static Actions live(SnackBarHost& snacks);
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
    bool galleryOpen() const { return galleryOpen_; }
    QUrl galleryFolder() const;
    SendPreviewHost& camera() { return camera_; }
    // The tap on the circle: "Take Photo", "Choose from Gallery" and, with a photo, "Remove Photo".
    Q_INVOKABLE void pickImage();
    Q_INVOKABLE void closePicker();
    // The camera page; its photo becomes the chosen picture.
    Q_INVOKABLE void takePhoto();
    // The gallery's dialog, and its answer: a picture file, or none when it was cancelled.
    Q_INVOKABLE void chooseFromLibrary();
    Q_INVOKABLE void galleryPicked(const QUrl& file);
    Q_INVOKABLE void galleryCancelled();
    Q_INVOKABLE void next();
    QCoro::Task<> saveAndContinue();

Q_SIGNALS:
    void changed();
    void completed();

private:
    QObject* cameraHost() { return &camera_; }
    void photoTaken(const QString& path);

    Actions actions_;
    SnackBarHost& snacks_;
    ScreenScope scope_;
    QString imagePath_;
    // A photo of the camera lives in the temporary folder: held while it is the chosen one.
    std::shared_ptr<chat::TemporaryFileHold> photoHold_;
    bool saving_ = false;
    bool pickerOpen_ = false;
    bool galleryOpen_ = false;
    SendPreviewHost camera_;
};

}  // namespace velm::app
