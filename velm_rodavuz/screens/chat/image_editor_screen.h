#pragma once

#include "velm_rodavuz/screens/chat/image_editor_strokes.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class TemporaryFileHold;
}

namespace velm::app {

class Navigator;
class SnackBarHost;

// Which tools the editor offers: all of them ("Edit image"), or Draw and Text ("Marker").
enum class ImageEditorToolbarMode { full, markerOnly };
// "ImageEditorToolbarMode.full", "ImageEditorToolbarMode.markerOnly".
QString imageEditorToolbarModeText(ImageEditorToolbarMode mode);

// One text label over the picture, not yet part of its pixels: its centre as fractions of
// the display box.
struct TextSticker {
    QString text;
    QString id;
    double x = 0.5;
    double y = 0.5;
};

// The image editor page: quarter turns, mirroring, red freehand marks and white text labels
// on a copy of one local picture. It never writes the file it was given: every change makes
// a new working file in the temporary folder, and Done answers the last one's path.
class ImageEditorScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool markerOnly READ markerOnlyToolbar CONSTANT)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool drawMode READ drawMode NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QUrl imageUrl READ imageUrl NOTIFY changed)
    Q_PROPERTY(double displayWidth READ displayWidth NOTIFY changed)
    Q_PROPERTY(double displayHeight READ displayHeight NOTIFY changed)
    Q_PROPERTY(QVariantList stickers READ stickersList NOTIFY changed)
    Q_PROPERTY(bool hasInk READ hasUncommittedInk NOTIFY changed)
    Q_PROPERTY(QString actionTooltip READ actionTooltip NOTIFY changed)
    Q_PROPERTY(bool textPromptOpen READ textPromptOpen NOTIFY changed)
    Q_PROPERTY(QObject* strokeLayer READ strokeLayerObject CONSTANT)

public:
    using Answer = std::optional<QString>;

    // Opens the page over every other on the navigator and completes when it closes: with
    // the edited file's path after Done, with nothing when it was closed otherwise or could
    // not open. The caller owns the answered file.
    static QCoro::Task<Answer> open(QPointer<Navigator> navigator, QPointer<SnackBarHost> snackBars,
                                    QString displayPath, bool startInDrawMode = false,
                                    ImageEditorToolbarMode toolbarMode = ImageEditorToolbarMode::full);

    ImageEditorScreen(SnackBarHost* snackBars, QString displayPath, bool startInDrawMode,
                      ImageEditorToolbarMode toolbarMode, QObject* parent = nullptr);
    ~ImageEditorScreen() override;

    // Copies the picture and reads its size; a failure closes the page with nothing.
    void start();
    // How the page leaves the screen, with its answer (once).
    void setOnClosed(std::function<void(Answer)> onClosed) { onClosed_ = std::move(onClosed); }
    // The route went away without the page's own close: nothing more is done.
    void dispose();

    QString title() const;
    bool markerOnlyToolbar() const { return toolbarMode_ == ImageEditorToolbarMode::markerOnly; }
    bool ready() const { return ready_; }
    bool drawMode() const { return drawMode_; }
    bool busy() const { return busy_; }
    QString workingPath() const { return workingPath_; }
    QUrl imageUrl() const;
    QSizeF imageSize() const { return imageSize_; }
    double displayWidth() const { return displayWidth_; }
    double displayHeight() const { return displayHeight_; }
    const std::vector<TextSticker>& stickers() const { return stickers_; }
    QVariantList stickersList() const;
    bool hasUncommittedInk() const { return strokes_.hasUncommittedInk(); }
    QString actionTooltip() const;
    bool textPromptOpen() const { return textPromptOpen_; }
    StrokeLayerState& strokes() { return strokes_; }
    bool isOpen() const { return scope_.alive(); }

    // The scale at which the picture fills an area: no upper bound.
    Q_INVOKABLE double fitScale(double areaWidth, double areaHeight) const;
    // The image area was laid out: the display box follows, with the picture's aspect.
    Q_INVOKABLE void layoutArea(double areaWidth, double areaHeight);

    // The top bar's cross: closes with nothing, even after edits.
    Q_INVOKABLE void close();
    // The top bar's action: bakes the strokes and leaves draw mode, leaves draw mode, or
    // finishes (Done).
    Q_INVOKABLE void onAppBarCheck();
    // The Draw chip.
    Q_INVOKABLE void toggleDraw();
    Q_INVOKABLE void rotate(int quarterTurns);
    Q_INVOKABLE void flip(bool horizontal);
    Q_INVOKABLE void openCropper();
    Q_INVOKABLE void resetToOriginal();
    // The Text chip opens the text dialog; Add puts its trimmed text in the middle.
    Q_INVOKABLE void promptAddTextSticker();
    Q_INVOKABLE void addTextSticker(const QString& text);
    Q_INVOKABLE void cancelTextPrompt();
    // A label dragged by (dx, dy) logical pixels: its centre stays inside the display box.
    Q_INVOKABLE void dragSticker(const QString& id, double dx, double dy);
    void moveSticker(const QString& id, double x, double y);

Q_SIGNALS:
    void changed();

private:
    QObject* strokeLayerObject() const { return const_cast<StrokeLayerState*>(&strokes_); }
    void finish(Answer answer);
    void snack(const QString& text);
    void snackFinishDrawModeFirst();
    void clearStrokeOverlay() { strokes_.clearAllStrokes(); }
    void applyDisplayFit();
    QString ensureTempDirectory();
    QByteArray bytesForTransformPipeline();
    void refreshImageSize();
    // The editor's own copy in work: the one it replaces goes.
    void setWorkingFile(const QString& path);
    // A baked or flattened picture becomes the working one; its size is read again.
    void adoptRedrawnImage(const QByteArray& bytes, const QString& path);
    static QCoro::Task<> appBarSteps(QPointer<ImageEditorScreen> self, bool commitInk);
    static QCoro::Task<> transformSteps(QPointer<ImageEditorScreen> self, bool rotation, int amount);
    // Each of these throws what fails; their callers say what the user sees.
    static QCoro::Task<> done(QPointer<ImageEditorScreen> self);
    static QCoro::Task<> commitDrawingOnly(QPointer<ImageEditorScreen> self);
    static QCoro::Task<> rasterizeTextStickersIfNeeded(QPointer<ImageEditorScreen> self);

    SnackBarHost* snackBars_;
    QString displayPath_;
    bool startInDrawMode_;
    ImageEditorToolbarMode toolbarMode_;
    std::function<void(Answer)> onClosed_;
    ScreenScope scope_;

    QString workingPath_;
    std::shared_ptr<chat::TemporaryFileHold> workingHold_;
    bool ready_ = false;
    bool drawMode_ = false;
    std::vector<TextSticker> stickers_;
    QSizeF imageSize_;
    double displayWidth_ = 0;
    double displayHeight_ = 0;
    QSizeF area_;
    StrokeLayerState strokes_;
    std::optional<QByteArray> workingBytes_;
    QString temporaryFolder_;
    bool busy_ = false;
    bool textPromptOpen_ = false;
};

}  // namespace velm::app
