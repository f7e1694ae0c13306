/*
 * Publishes playback on the session bus and turns the desktop's requests into calls of the
 * program's controls. The session holds the last state given to update() and the control
 * functions; two adaptors, its children, read both on each property read or method call and keep
 * no copy. Changes go out as one PropertiesChanged signal, jumps in position as Seeked. Times are
 * milliseconds inside the program and microseconds on the bus, so the conversion happens in the
 * player adaptor.
 */
#include "platform/mpris_media_session.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDebug>
#include <QRegularExpression>

namespace velm::platform {

namespace {
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");

// A track id is an object path: the item's id with everything but letters, digits and
// underscores turned into underscores.
QString trackPath(const QString& id) {
    // The path MPRIS reserves for "no track", since an object path may not be empty.
    if (id.isEmpty()) return QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack");
    QString part = id;
    // D-Bus allows no other characters in a path element; the id "ab-12.x" gives
    // "/org/velm/track/t_ab_12_x".
    part.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_]")), QStringLiteral("_"));
    return QStringLiteral("/org/velm/track/t_") + part;
}
}  // namespace

MprisMediaSession::MprisMediaSession(QDBusConnection bus, QString identity, MprisControls controls, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), identity_(std::move(identity)), controls_(std::move(controls)) {
    // Qt exports the adaptors it finds among the object's children, so both must exist before
    // start() registers it. The session deletes them as their parent, so no pointer is kept.
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
}

MprisMediaSession::~MprisMediaSession() {
    if (!started_) return;
    bus_.unregisterObject(kObjectPath);
    bus_.unregisterService(serviceName_);
}

bool MprisMediaSession::start(const QString& serviceSuffix) {
    if (started_) return true;
    if (!bus_.isConnected()) {
        qInfo().noquote() << "MEDIA_SESSION: no session bus; the desktop's media controls are not offered";
        return false;
    }
    // The object goes up before the name, so a client that sees the name appear finds the object
    // already there.
    if (!bus_.registerObject(kObjectPath, this, QDBusConnection::ExportAdaptors)) {
        qWarning().noquote() << "MEDIA_SESSION: could not publish" << kObjectPath;
        return false;
    }
    serviceName_ = QStringLiteral("org.mpris.MediaPlayer2.") + serviceSuffix;
    if (!bus_.registerService(serviceName_)) {
        qWarning().noquote() << "MEDIA_SESSION: the bus name" << serviceName_ << "is taken";
        // Takes the object back, so a failed start leaves nothing published and start() can be
        // called again, for example with another suffix.
        bus_.unregisterObject(kObjectPath);
        return false;
    }
    started_ = true;
    return true;
}

void MprisMediaSession::update(const MprisPlayback& next) {
    const MprisPlayback before = playback_;
    // Stored even before start(), so a session started later answers with the current state at
    // once. A new position alone sends no signal: clients read Position when they need it.
    playback_ = next;
    if (!started_) return;
    QVariantMap changed;
    if (before.status != next.status) {
        changed.insert(QStringLiteral("PlaybackStatus"), MprisPlayerAdaptor::statusName(next.status));
        changed.insert(QStringLiteral("CanPlay"), next.status != MprisPlayback::Status::stopped);
        changed.insert(QStringLiteral("CanPause"), next.status != MprisPlayback::Status::stopped);
        changed.insert(QStringLiteral("CanSeek"), next.status != MprisPlayback::Status::stopped);
    }
    if (before.trackId != next.trackId || before.title != next.title || before.lengthMs != next.lengthMs)
        changed.insert(QStringLiteral("Metadata"), MprisPlayerAdaptor::metadataOf(next));
    if (before.rate != next.rate) changed.insert(QStringLiteral("Rate"), next.rate);
    if (!changed.isEmpty()) emitChanged(changed);
}

void MprisMediaSession::emitChanged(const QVariantMap& changed) {
    QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // The arguments are the interface, the changed values and the names of properties changed
    // without a value. The last list is empty because each change carries its value.
    signal << kPlayerInterface << changed << QStringList();
    bus_.send(signal);
}

MprisRootAdaptor::MprisRootAdaptor(MprisMediaSession* session) : QDBusAbstractAdaptor(session), session_(session) {}

QString MprisRootAdaptor::identity() const { return session_->identity(); }

MprisPlayerAdaptor::MprisPlayerAdaptor(MprisMediaSession* session) : QDBusAbstractAdaptor(session), session_(session) {}

QString MprisPlayerAdaptor::statusName(MprisPlayback::Status status) {
    switch (status) {
    case MprisPlayback::Status::playing: return QStringLiteral("Playing");
    case MprisPlayback::Status::paused: return QStringLiteral("Paused");
    case MprisPlayback::Status::stopped: return QStringLiteral("Stopped");
    }
    return QStringLiteral("Stopped");
}

QVariantMap MprisPlayerAdaptor::metadataOf(const MprisPlayback& p) {
    QVariantMap m;
    m.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(trackPath(p.trackId))));
    // A stopped player reports its track id only, without length or title.
    if (p.status == MprisPlayback::Status::stopped) return m;
    // A length of 0 counts as unknown and is left out. 180000 ms becomes 180000000 microseconds,
    // as the 64-bit integer MPRIS expects.
    if (p.lengthMs > 0) m.insert(QStringLiteral("mpris:length"), qlonglong(p.lengthMs) * 1000);
    if (!p.title.isEmpty()) m.insert(QStringLiteral("xesam:title"), p.title);
    return m;
}

QString MprisPlayerAdaptor::playbackStatus() const { return statusName(session_->playback().status); }
double MprisPlayerAdaptor::rate() const { return session_->playback().rate; }
QVariantMap MprisPlayerAdaptor::metadata() const { return metadataOf(session_->playback()); }
qlonglong MprisPlayerAdaptor::position() const {
    // The live position counts only while something is loaded; when stopped, or without that
    // control, the last position given to update() is used.
    const auto& live = session_->controls().position;
    const bool stopped = session_->playback().status == MprisPlayback::Status::stopped;
    return qlonglong(live && !stopped ? live() : session_->playback().positionMs) * 1000;
}
bool MprisPlayerAdaptor::canPlay() const { return session_->playback().status != MprisPlayback::Status::stopped; }
bool MprisPlayerAdaptor::canPause() const { return canPlay(); }
bool MprisPlayerAdaptor::canSeek() const { return canPlay() && session_->controls().setPosition != nullptr; }

// Acts only from paused: a stopped player has nothing to resume, and a playing one needs no second
// call. The stored status changes only when the program calls update().
void MprisPlayerAdaptor::Play() {
    if (session_->controls().play && session_->playback().status == MprisPlayback::Status::paused) session_->controls().play();
}

void MprisPlayerAdaptor::Pause() {
    if (session_->controls().pause && session_->playback().status == MprisPlayback::Status::playing) session_->controls().pause();
}

void MprisPlayerAdaptor::PlayPause() {
    const auto status = session_->playback().status;
    if (status == MprisPlayback::Status::playing) Pause();
    else if (status == MprisPlayback::Status::paused) Play();
}

void MprisPlayerAdaptor::Stop() {
    if (session_->controls().stop && session_->playback().status != MprisPlayback::Status::stopped) session_->controls().stop();
}

void MprisPlayerAdaptor::Seek(qlonglong offsetMicros) {
    if (!canSeek()) return;
    // The offset may be negative, and the target stops at the start: from 3000 ms, an offset of
    // -5000000 microseconds gives 0.
    const qint64 target = std::max<qint64>(0, session_->playback().positionMs + offsetMicros / 1000);
    session_->controls().setPosition(target);
    Q_EMIT Seeked(qlonglong(target) * 1000);
}

void MprisPlayerAdaptor::SetPosition(const QDBusObjectPath& trackId, qlonglong positionMicros) {
    // The track id guards against a late request: one made for the previous item must not move the
    // current one.
    if (!canSeek() || trackId.path() != trackPath(session_->playback().trackId) || positionMicros < 0) return;
    const qint64 lengthMs = session_->playback().lengthMs;
    // A target past the end is ignored rather than clamped. With an unknown length (0) there is no
    // upper bound to check.
    if (lengthMs > 0 && positionMicros / 1000 > lengthMs) return;
    session_->controls().setPosition(positionMicros / 1000);
    Q_EMIT Seeked(positionMicros);
}

}  // namespace velm::platform
