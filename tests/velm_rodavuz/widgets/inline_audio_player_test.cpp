// The audio document's inline player under a real pointer: a drag of its slider seeks to
// where the finger let go, also while the document plays on underneath and also for a
// document that was not playing yet.
#include "velm_chat/services/media/audio_document_playback_manager.h"
#include "velm_rodavuz/main/root_view.h"

#include "tests/support/qt_warning_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/media/fake_audio_engine.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace velm::app {
namespace {

QQuickItem* findSliderIn(QQuickItem* item) {
    if (item->inherits("QQuickSlider")) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findSliderIn(child)) return found;
    return nullptr;
}

class InlineAudioPlayerTest : public ::testing::Test {
protected:
    InlineAudioPlayerTest() {
        warnings.install();
        warnings.clear();
        engines = test::FakeAudioEngine::install();
        engines->loadDuration = 100000;
        path = dir.file("Chorprobe.wav");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("RIFF");
    }
    ~InlineAudioPlayerTest() override {
        view.reset();
        test::runTask(docs().stop());
        chat::AudioEngine::setFactory(nullptr);
    }
    static chat::AudioDocumentPlaybackManager& docs() { return chat::AudioDocumentPlaybackManager::instance(); }

    QQuickItem* show() {
        const QByteArray qml = "import QtQuick\n"
                               "Item {\n"
                               "    InlineAudioPlayer {\n"
                               "        width: 400\n"
                               "        messageId: \"doc-1\"\n"
                               "        title: \"Chorprobe.wav\"\n"
                               "        path: \"" + path.toUtf8() + "\"\n"
                               "    }\n"
                               "}\n";
        QQmlComponent component(&engine);
        component.setData(qml, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QStringLiteral("/chat/Frame.qml")));
        view.reset(component.create());
        EXPECT_TRUE(view) << component.errorString().toStdString();
        if (!view) return nullptr;
        auto* root = qobject_cast<QQuickItem*>(view.get());
        root->setParentItem(window.contentItem());
        window.resize(420, 140);
        root->setSize(QSizeF(420, 140));
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        return findSliderIn(root);
    }
    // Presses at `from`, moves in steps to `to` (fractions of the track) and lets go.
    void drag(QQuickItem* slider, double from, double to) {
        const auto at = [slider](double f) {
            const double left = slider->property("leftPadding").toDouble();
            const double track = slider->width() - left - slider->property("rightPadding").toDouble();
            return slider->mapToScene(QPointF(left + track * f, slider->height() / 2)).toPoint();
        };
        QTest::mousePress(&window, Qt::LeftButton, {}, at(from));
        for (int i = 1; i <= 10; ++i) QTest::mouseMove(&window, at(from + (to - from) * i / 10.0));
        // The player reports its position while the finger is still down.
        if (!engines->made.empty()) Q_EMIT engines->made.back()->positionReported(21000);
        QTest::mouseMove(&window, at(to));
        QTest::mouseRelease(&window, Qt::LeftButton, {}, at(to));
    }
    // The position of the last seek the player was given.
    qint64 lastSeek() const {
        for (qsizetype i = engines->calls.size() - 1; i >= 0; --i)
            if (engines->calls[i].startsWith("seek ")) return engines->calls[i].mid(5).toLongLong();
        return -1;
    }

    test::QtWarningCapture warnings;
    test::TempDir dir;
    std::shared_ptr<test::FakeAudioEngine::Log> engines;
    QString path;
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> view;
};

TEST_F(InlineAudioPlayerTest, ADragSeeksToWhereTheFingerLetGo) {
    QQuickItem* slider = show();
    ASSERT_NE(slider, nullptr);

    // Not playing yet: the drag starts the document, then seeks.
    drag(slider, 0.1, 0.7);
    EXPECT_EQ(docs().state().messageId, QStringLiteral("doc-1"));
    EXPECT_NEAR(double(lastSeek()), 70000, 2500) << engines->calls.join(", ").toStdString();
    EXPECT_NEAR(slider->property("value").toDouble(), 0.7, 0.025);

    // Playing: reports of the position while dragging neither move the handle nor the seek.
    Q_EMIT engines->made.back()->positionReported(20000);
    QCoreApplication::processEvents();
    EXPECT_NEAR(slider->property("value").toDouble(), 0.2, 0.001);
    drag(slider, 0.2, 0.4);
    EXPECT_NEAR(double(lastSeek()), 40000, 2500) << engines->calls.join(", ").toStdString();
    EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join('\n').toStdString();
}

}  // namespace
}  // namespace velm::app
