#pragma once

#include <QPointer>
#include <QQuickFramebufferObject>

namespace velm::app {

class MpvPlayer;

// The picture of an MpvPlayer in the Qt Quick scene, drawn by libmpv's OpenGL render API
// into the item's framebuffer (letterboxed by libmpv, on black). Needs the OpenGL scene
// graph, the default on Linux. QML: "import velm.widgets 1.0", MpvVideo { player: ... }.
class MpvVideoItem : public QQuickFramebufferObject {
    Q_OBJECT
    Q_PROPERTY(QObject* player READ player WRITE setPlayer NOTIFY playerChanged)
    // Frames drawn so far; tests and the page read it to know a picture arrived.
    Q_PROPERTY(int framesDrawn READ framesDrawn NOTIFY framesDrawnChanged)

public:
    explicit MpvVideoItem(QQuickItem* parent = nullptr);
    ~MpvVideoItem() override;

    Renderer* createRenderer() const override;

    QObject* player() const;
    void setPlayer(QObject* player);
    MpvPlayer* mpvPlayer() const { return player_; }
    int framesDrawn() const { return framesDrawn_; }

Q_SIGNALS:
    void playerChanged();
    void framesDrawnChanged();

private:
    friend class MpvRenderer;
    Q_INVOKABLE void frameDrawn();

    QPointer<MpvPlayer> player_;
    int framesDrawn_ = 0;
};

}  // namespace velm::app
