#include "velm_rodavuz/screens/chat/image_editor_screen.h"

#include "core/activity.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/stack_trace.h"
#include "core/worker.h"
#include "platform/private_files.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/messaging/temporary_file_holds.h"
#include "velm_rodavuz/screens/home/page_stack.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QFile>
#include <QFileInfo>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace velm::app {

namespace io = image_editor_screen_io;

namespace {

const QUrl kView(QStringLiteral("qrc:/velm/qml/chat/ImageEditorScreen.qml"));
constexpr qint64 kSnackMs = 4000;
const QString kDrawModeFirst = QStringLiteral("Use the circle check in the top bar to apply strokes or exit draw mode");

// The editor's own lines go to the console, not to the log files.
void consoleLine(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void consoleFailure(const QString& what, const QString& error) {
    consoleLine(QStringLiteral("ImageEditorScreen: ") + what + QStringLiteral(" failed: ") + error +
                QLatin1Char('\n') + core::currentStackTrace());
}

// The extension of a path, with its dot; none when it has none.
QString extensionOf(const QString& path) {
    const QString suffix = QFileInfo(path).suffix();
    return suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix;
}

QByteArray readWhole(const QString& path) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error((path + QStringLiteral(": ") + in.errorString()).toStdString());
    return in.readAll();
}

// A copy of the source in the folder, its bytes unchanged, under a working file's name.
QString copyToTemp(const QString& folder, const QString& source) {
    const QByteArray bytes = readWhole(source);
    const QString path = io::workingFileName(folder, extensionOf(source));
    if (!platform::ensurePrivateFile(path)) throw std::runtime_error(("could not make " + path).toStdString());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.flush())
        throw std::runtime_error((path + QStringLiteral(": ") + out.errorString()).toStdString());
    return path;
}

QCoro::Task<> releaseWhenClosed(QPointer<Navigator> navigator, int handle, QPointer<ImageEditorScreen> screen,
                                std::shared_ptr<core::Completer<ImageEditorScreen::Answer>> done) {
    if (navigator) {
        auto waiting = waitUntilClosed(*navigator, handle);
        co_await std::move(waiting);
    }
    done->complete(std::nullopt);
    if (screen) screen->dispose();
    // The page is still drawn while it leaves.
    auto leaving = core::sleep(PageStack::kLeaveMs);
    co_await std::move(leaving);
    if (screen) screen->deleteLater();
}

}  // namespace

QString imageEditorToolbarModeText(ImageEditorToolbarMode mode) {
    return mode == ImageEditorToolbarMode::markerOnly ? QStringLiteral("ImageEditorToolbarMode.markerOnly")
                                                      : QStringLiteral("ImageEditorToolbarMode.full");
}

QCoro::Task<ImageEditorScreen::Answer> ImageEditorScreen::open(QPointer<Navigator> navigator,
                                                                QPointer<SnackBarHost> snackBars, QString displayPath,
                                                                bool startInDrawMode, ImageEditorToolbarMode toolbarMode) {
    if (!navigator) co_return std::nullopt;
    auto done = std::make_shared<core::Completer<Answer>>();
    auto* screen = new ImageEditorScreen(snackBars.data(), displayPath, startInDrawMode, toolbarMode);
    const int handle = navigator->push(QStringLiteral("ImageEditorScreen"),
                                       {{QStringLiteral("source"), kView},
                                        {QStringLiteral("model"), QVariant::fromValue<QObject*>(screen)}});
    screen->setOnClosed([done, navigator, handle](Answer answer) {
        done->complete(std::move(answer));
        if (!navigator) return;
        // Only while it is the top page: a late close takes nothing else with it.
        const auto& routes = navigator->routes();
        if (!routes.empty() && routes.back().handle == handle) navigator->pop();
    });
    core::start(releaseWhenClosed(navigator, handle, QPointer<ImageEditorScreen>(screen), done),
                QStringLiteral("image editor page"));
    screen->start();
    Answer answer = co_await done->wait();
    co_return answer;
}

ImageEditorScreen::ImageEditorScreen(SnackBarHost* snackBars, QString displayPath, bool startInDrawMode,
                                     ImageEditorToolbarMode toolbarMode, QObject* parent)
    : QObject(parent),
      snackBars_(snackBars),
      displayPath_(std::move(displayPath)),
      startInDrawMode_(startInDrawMode),
      toolbarMode_(toolbarMode) {
    // The action's icon and tooltip follow the ink.
    scope_.keep(connect(&strokes_, &StrokeLayerState::inkChanged, this, [this]() {
        if (scope_.alive()) Q_EMIT changed();
    }));
}

ImageEditorScreen::~ImageEditorScreen() { scope_.close(); }

void ImageEditorScreen::dispose() {
    onClosed_ = nullptr;
    scope_.close();
}

void ImageEditorScreen::finish(Answer answer) {
    if (!scope_.alive()) return;
    scope_.close();
    auto onClosed = std::move(onClosed_);
    onClosed_ = nullptr;
    // The answer's file is the caller's to hold; a closed editor's copy goes.
    if (workingHold_ && answer) workingHold_->handOver();
    workingHold_.reset();
    if (onClosed) onClosed(std::move(answer));
}

void ImageEditorScreen::setWorkingFile(const QString& path) {
    workingPath_ = path;
    workingHold_ = chat::temporary_files::hold(path);
}

void ImageEditorScreen::snack(const QString& text) {
    if (snackBars_) snackBars_->show(text, kSnackMs);
}

void ImageEditorScreen::snackFinishDrawModeFirst() { snack(kDrawModeFirst); }

void ImageEditorScreen::start() {
    if (!QFileInfo(displayPath_).isFile()) {
        consoleLine(QStringLiteral("ImageEditorScreen: source missing: ") + displayPath_);
        snack(QStringLiteral("Image file is no longer available"));
        finish(std::nullopt);
        return;
    }
    try {
        temporaryFolder_ = chat::MediaPathResolver::cachePath();
        const QByteArray bytes = readWhole(displayPath_);
        const QString copy = copyToTemp(temporaryFolder_, displayPath_);
        const std::optional<QSizeF> size = io::decodeImageSize(bytes);
        if (!size) {
            QFile::remove(copy);
            snack(QStringLiteral("Could not read this image format"));
            finish(std::nullopt);
            return;
        }
        setWorkingFile(copy);
        imageSize_ = *size;
        ready_ = true;
        drawMode_ = startInDrawMode_;
        workingBytes_ = bytes;
        applyDisplayFit();
        Q_EMIT changed();
    } catch (...) {
        const QString error = core::currentExceptionText();
        consoleLine(QStringLiteral("ImageEditorScreen: bootstrap failed: ") + error + QLatin1Char('\n') +
                    core::currentStackTrace());
        snack(QStringLiteral("Could not open editor: ") + error);
        finish(std::nullopt);
    }
}

QString ImageEditorScreen::title() const {
    return markerOnlyToolbar() ? QStringLiteral("Marker") : QStringLiteral("Edit image");
}

QUrl ImageEditorScreen::imageUrl() const {
    return workingPath_.isEmpty() ? QUrl() : QUrl::fromLocalFile(workingPath_);
}

QVariantList ImageEditorScreen::stickersList() const {
    QVariantList list;
    for (const TextSticker& s : stickers_)
        list << QVariantMap{{QStringLiteral("id"), s.id}, {QStringLiteral("text"), s.text},
                            {QStringLiteral("x"), s.x}, {QStringLiteral("y"), s.y}};
    return list;
}

QString ImageEditorScreen::actionTooltip() const {
    if (!drawMode_) return QStringLiteral("Done");
    return hasUncommittedInk() ? QStringLiteral("Apply drawing and exit draw mode") : QStringLiteral("Exit draw mode");
}

double ImageEditorScreen::fitScale(double areaWidth, double areaHeight) const {
    if (imageSize_.width() <= 0 || imageSize_.height() <= 0) return 1;
    return std::min(areaWidth / imageSize_.width(), areaHeight / imageSize_.height());
}

void ImageEditorScreen::layoutArea(double areaWidth, double areaHeight) {
    area_ = QSizeF(areaWidth, areaHeight);
    const double w = displayWidth_, h = displayHeight_;
    applyDisplayFit();
    if (w != displayWidth_ || h != displayHeight_) Q_EMIT changed();
}

void ImageEditorScreen::applyDisplayFit() {
    if (area_.isEmpty()) return;
    const double scale = fitScale(area_.width(), area_.height());
    displayWidth_ = imageSize_.width() * scale;
    displayHeight_ = imageSize_.height() * scale;
}

void ImageEditorScreen::close() {
    if (busy_) return;
    finish(std::nullopt);
}

QString ImageEditorScreen::ensureTempDirectory() {
    if (temporaryFolder_.isEmpty()) temporaryFolder_ = chat::MediaPathResolver::cachePath();
    return temporaryFolder_;
}

QByteArray ImageEditorScreen::bytesForTransformPipeline() {
    if (!workingBytes_) workingBytes_ = readWhole(workingPath_);
    return *workingBytes_;
}

void ImageEditorScreen::refreshImageSize() {
    if (workingPath_.isEmpty() || !workingBytes_) return;
    const std::optional<QSizeF> size = io::decodeImageSize(*workingBytes_);
    if (!size || !scope_.alive()) return;
    imageSize_ = *size;
    applyDisplayFit();
    Q_EMIT changed();
}

void ImageEditorScreen::toggleDraw() {
    if (!ready_) return;
    if (drawMode_ && hasUncommittedInk()) {
        snackFinishDrawModeFirst();
        return;
    }
    drawMode_ = !drawMode_;
    Q_EMIT changed();
}

void ImageEditorScreen::openCropper() {
    if (drawMode_) snackFinishDrawModeFirst();
    else snack(QStringLiteral("Crop is available on Android and iOS"));
}

void ImageEditorScreen::onAppBarCheck() {
    if (busy_ || !ready_) return;
    if (drawMode_ && !hasUncommittedInk()) {
        drawMode_ = false;
        Q_EMIT changed();
        return;
    }
    core::start(appBarSteps(QPointer<ImageEditorScreen>(this), drawMode_), QStringLiteral("image editor action"));
}

QCoro::Task<> ImageEditorScreen::appBarSteps(QPointer<ImageEditorScreen> self, bool commitInk) {
    self->busy_ = true;
    Q_EMIT self->changed();
    const ScreenScope::Guard guard = self->scope_.guard();
    // One turn for the busy overlay to be drawn before the work starts.
    auto turn = core::sleep(0);
    co_await std::move(turn);
    if (!self || !guard.alive()) co_return;
    std::exception_ptr failure;
    try {
        if (commitInk) {
            auto committing = commitDrawingOnly(self);
            co_await std::move(committing);
            if (self && guard.alive()) self->drawMode_ = false;
        } else {
            auto finishing = done(self);
            co_await std::move(finishing);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString error = core::exceptionText(failure);
        consoleLine(QStringLiteral("ImageEditorScreen: save failed: ") + error + QLatin1Char('\n') +
                    core::currentStackTrace());
        if (self && guard.alive()) self->snack(QStringLiteral("Could not save: ") + error);
    }
    if (!self || !guard.alive()) co_return;
    self->busy_ = false;
    Q_EMIT self->changed();
}

QCoro::Task<> ImageEditorScreen::done(QPointer<ImageEditorScreen> self) {
    const ScreenScope::Guard guard = self->scope_.guard();
    auto flattening = rasterizeTextStickersIfNeeded(self);
    co_await std::move(flattening);
    if (!self || !guard.alive()) co_return;
    self->busy_ = false;
    self->finish(self->workingPath_);
}

QCoro::Task<> ImageEditorScreen::commitDrawingOnly(QPointer<ImageEditorScreen> self) {
    if (!self->hasUncommittedInk()) co_return;
    std::vector<io::EditorStroke> strokes = self->strokes_.copyStrokesForBake();
    if (strokes.empty() || self->displayWidth_ <= 0 || self->displayHeight_ <= 0) co_return;
    const ScreenScope::Guard guard = self->scope_.guard();
    io::BakeStrokesRecord record;
    record.bytes = self->bytesForTransformPipeline();
    record.displayToImageX = self->imageSize_.width() / self->displayWidth_;
    record.displayToImageY = self->imageSize_.height() / self->displayHeight_;
    record.thickness = io::bakeThickness(self->imageSize_, QSizeF(self->displayWidth_, self->displayHeight_));
    record.strokes = std::move(strokes);
    // The picture goes to the folder of the account it is edited for.
    const QString folder = chat::MediaPathResolver::cachePath();
    auto work = [record]() { return io::bakeStrokesInIsolate(record); };
    auto baking = core::runOnWorker(std::move(work));
    const QByteArray baked = co_await std::move(baking);
    const QString written = io::writeOutputFile(folder, baked);
    if (!self || !guard.alive()) co_return;
    self->adoptRedrawnImage(baked, written);
}

void ImageEditorScreen::adoptRedrawnImage(const QByteArray& bytes, const QString& path) {
    workingBytes_ = bytes;
    setWorkingFile(path);
    Q_EMIT changed();
    refreshImageSize();
    clearStrokeOverlay();
}

QCoro::Task<> ImageEditorScreen::rasterizeTextStickersIfNeeded(QPointer<ImageEditorScreen> self) {
    if (self->stickers_.empty() || self->workingPath_.isEmpty() || !QFileInfo(self->workingPath_).isFile()) co_return;
    const ScreenScope::Guard guard = self->scope_.guard();
    std::vector<io::StickerDraw> draws;
    for (const TextSticker& s : self->stickers_) draws.push_back({s.text, s.x, s.y});
    io::RgbaRecord pixels = io::drawTextStickers(self->bytesForTransformPipeline(), draws, self->displayHeight_);
    if (pixels.rgba.isEmpty()) {
        self->snack(QStringLiteral("Could not flatten text onto image"));
        co_return;
    }
    const QString folder = chat::MediaPathResolver::cachePath();
    auto work = [pixels = std::move(pixels)]() mutable { return io::rgbaToJpegIsolate(std::move(pixels)); };
    auto encoding = core::runOnWorker(std::move(work));
    const QByteArray flat = co_await std::move(encoding);
    const QString written = io::writeOutputFile(folder, flat);
    if (!self || !guard.alive()) co_return;
    self->stickers_.clear();
    self->adoptRedrawnImage(flat, written);
}

void ImageEditorScreen::rotate(int quarterTurns) {
    if (!ready_) return;
    if (drawMode_) return snackFinishDrawModeFirst();
    core::start(QStringLiteral("image rotate"),
                [&] { return transformSteps(QPointer<ImageEditorScreen>(this), true, quarterTurns); });
}

void ImageEditorScreen::flip(bool horizontal) {
    if (!ready_) return;
    if (drawMode_) return snackFinishDrawModeFirst();
    core::start(QStringLiteral("image flip"),
                [&] { return transformSteps(QPointer<ImageEditorScreen>(this), false, horizontal ? 1 : 0); });
}

QCoro::Task<> ImageEditorScreen::transformSteps(QPointer<ImageEditorScreen> self, bool rotation, int amount) {
    const ScreenScope::Guard guard = self->scope_.guard();
    // The text becomes pixels first and turns with them; when that fails nothing turns.
    bool flattened = true;
    try {
        auto flattening = rasterizeTextStickersIfNeeded(self);
        co_await std::move(flattening);
    } catch (...) {
        flattened = false;
    }
    if (!flattened || !self || !guard.alive()) co_return;
    const QString what = rotation ? QStringLiteral("rotate") : QStringLiteral("flip");
    std::exception_ptr failure;
    try {
        QByteArray bytes = self->bytesForTransformPipeline();
        QByteArray turned;
        if (rotation) {
            auto work = [record = io::RotateRecord{bytes, amount}]() { return io::rotateImageInIsolate(record); };
            auto running = core::runOnWorker(std::move(work));
            turned = co_await std::move(running);
        } else {
            auto work = [record = io::FlipRecord{bytes, amount != 0}]() { return io::flipImageInIsolate(record); };
            auto running = core::runOnWorker(std::move(work));
            turned = co_await std::move(running);
        }
        if (!self || !guard.alive()) co_return;
        const QString written = io::writeOutputFile(self->ensureTempDirectory(), turned);
        self->workingBytes_ = turned;
        self->setWorkingFile(written);
        if (rotation && amount % 2 != 0) self->imageSize_.transpose();
        self->applyDisplayFit();
        Q_EMIT self->changed();
        self->clearStrokeOverlay();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    const QString error = core::exceptionText(failure);
    consoleFailure(what, error);
    if (self && guard.alive())
        self->snack((rotation ? QStringLiteral("Could not rotate: ") : QStringLiteral("Could not flip: ")) + error);
}

void ImageEditorScreen::resetToOriginal() {
    if (!ready_ || drawMode_) return;
    try {
        const QString copy = copyToTemp(chat::MediaPathResolver::cachePath(), displayPath_);
        const QByteArray bytes = readWhole(copy);
        workingBytes_ = bytes;
        setWorkingFile(copy);
        drawMode_ = false;
        stickers_.clear();
        Q_EMIT changed();
        refreshImageSize();
        clearStrokeOverlay();
    } catch (...) {
        snack(QStringLiteral("Could not reset image"));
    }
}

void ImageEditorScreen::promptAddTextSticker() {
    if (!ready_) return;
    if (drawMode_) return snackFinishDrawModeFirst();
    textPromptOpen_ = true;
    Q_EMIT changed();
}

void ImageEditorScreen::addTextSticker(const QString& text) {
    if (!textPromptOpen_) return;
    textPromptOpen_ = false;
    const QString trimmed = text.trimmed();
    if (!trimmed.isEmpty() && scope_.alive())
        stickers_.push_back({trimmed, QStringLiteral("t_") + QString::number(core::clock().nowMicros()), 0.5, 0.5});
    Q_EMIT changed();
}

void ImageEditorScreen::cancelTextPrompt() {
    if (!textPromptOpen_) return;
    textPromptOpen_ = false;
    Q_EMIT changed();
}

void ImageEditorScreen::dragSticker(const QString& id, double dx, double dy) {
    if (displayWidth_ <= 0 || displayHeight_ <= 0) return;
    auto it = std::find_if(stickers_.begin(), stickers_.end(), [&id](const TextSticker& s) { return s.id == id; });
    if (it == stickers_.end()) return;
    moveSticker(id, std::clamp((it->x * displayWidth_ + dx) / displayWidth_, 0.0, 1.0),
                std::clamp((it->y * displayHeight_ + dy) / displayHeight_, 0.0, 1.0));
}

void ImageEditorScreen::moveSticker(const QString& id, double x, double y) {
    auto it = std::find_if(stickers_.begin(), stickers_.end(), [&id](const TextSticker& s) { return s.id == id; });
    if (it == stickers_.end()) return;
    it->x = x;
    it->y = y;
    Q_EMIT changed();
}

}  // namespace velm::app
