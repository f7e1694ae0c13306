#include "velm_rodavuz/widgets/mpv_video_item.h"

#include "velm_rodavuz/widgets/mpv_api.h"
#include "velm_rodavuz/widgets/mpv_player.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QQuickOpenGLUtils>
#include <QtQml/qqml.h>

#include <mpv/render_gl.h>

namespace velm::app {

namespace {
void registerForViews() { qmlRegisterType<MpvVideoItem>("velm.widgets", 1, 0, "MpvVideo"); }

void* procAddress(void*, const char* name) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void*>(context->getProcAddress(QByteArray(name))) : nullptr;
}
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(registerForViews)

// Lives on the scene graph's render thread with the OpenGL context current.
class MpvRenderer final : public QQuickFramebufferObject::Renderer {
public:
    ~MpvRenderer() override { release(); }

    QOpenGLFramebufferObject* createFramebufferObject(const QSize& size) override {
        return new QOpenGLFramebufferObject(size);
    }

    void synchronize(QQuickFramebufferObject* item) override {
        auto* video = static_cast<MpvVideoItem*>(item);
        item_ = video;  // written here only, while the item's thread waits
        MpvPlayer* player = video->mpvPlayer();
        mpv_handle* handle = player ? player->handle() : nullptr;
        if (handle == handle_) return;
        release();
        handle_ = handle;
        player_ = player;
        if (!handle_) return;
        mpv_opengl_init_params gl{procAddress, nullptr};
        mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
                                     {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        if (mpv::api().mpv_render_context_create(&context_, handle_, params) < 0) {
            context_ = nullptr;
            return;
        }
        tellPlayer(true);
        // A new frame is due (libmpv's thread): ask the item, on its own thread, for a render.
        // The renderer outlives the callback: freeing the context waits for it.
        mpv::api().mpv_render_context_set_update_callback(
            context_, [](void* self) { static_cast<MpvRenderer*>(self)->post(&QQuickItem::update); }, this);
    }

    void render() override {
        QOpenGLFramebufferObject* target = framebufferObject();
        if (!context_ || !target) return;
        mpv_opengl_fbo fbo{int(target->handle()), target->width(), target->height(), 0};
        int flip = 0;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
                                     {MPV_RENDER_PARAM_FLIP_Y, &flip},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        mpv::api().mpv_render_context_render(context_, params);
        post(&MpvVideoItem::frameDrawn);
        QQuickOpenGLUtils::resetOpenGLState();
    }

private:
    void release() {
        if (!context_) return;
        mpv::api().mpv_render_context_free(context_);
        context_ = nullptr;
        tellPlayer(false);
    }
    void tellPlayer(bool attached) {
        QPointer<MpvPlayer> player = player_;
        QMetaObject::invokeMethod(
            qApp, [player, attached]() {
                if (player) player->setRenderAttached(attached);
            },
            Qt::QueuedConnection);
    }

    // Runs a member of the item on the item's thread, if the item is still there then.
    template <typename Member>
    void post(Member member) {
        QPointer<MpvVideoItem> item = item_;
        QMetaObject::invokeMethod(
            qApp, [item, member]() {
                if (item) (item.data()->*member)();
            },
            Qt::QueuedConnection);
    }

    mpv_handle* handle_ = nullptr;
    mpv_render_context* context_ = nullptr;
    QPointer<MpvVideoItem> item_;
    QPointer<MpvPlayer> player_;
};

MpvVideoItem::MpvVideoItem(QQuickItem* parent) : QQuickFramebufferObject(parent) {}

MpvVideoItem::~MpvVideoItem() = default;

QQuickFramebufferObject::Renderer* MpvVideoItem::createRenderer() const { return new MpvRenderer(); }

QObject* MpvVideoItem::player() const { return player_.data(); }

void MpvVideoItem::setPlayer(QObject* player) {
    auto* next = qobject_cast<MpvPlayer*>(player);
    if (next == player_) return;
    player_ = next;
    Q_EMIT playerChanged();
    update();
}

void MpvVideoItem::frameDrawn() {
    ++framesDrawn_;
    Q_EMIT framesDrawnChanged();
}

}  // namespace velm::app
