#pragma once

#include "core/clock.h"
#include "velm_rodavuz/screens/chat/bubbles/media_item_view_model.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace velm::chat {
struct AudioPlaybackState;
}

namespace velm::app {

// The part of the shared voice playback state that concerns one bubble.
struct BubbleAudioSlice {
    bool isCurrent = false;
    bool shouldAutoPlay = false;
    bool isPlaying = false;
    bool isPaused = false;
    bool hasError = false;
    std::optional<QString> errorText;
    qint64 positionMs = 0;
    qint64 durationMs = 0;
    bool operator==(const BubbleAudioSlice&) const = default;
    static BubbleAudioSlice of(const chat::AudioPlaybackState& state, const QString& messageId);
};

// The view of one voice note: its play button (or transfer ring), the seekable waveform,
// the speed chip, the length or remaining time, and the time row. Playback goes through
// the process-wide voice player; the bubble follows only its own slice of its state.
class VoiceBubbleViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString messageId READ messageId CONSTANT)
    // Which bubble file draws it (MediaBubbles.qml).
    Q_PROPERTY(QString bubbleKind READ bubbleKind CONSTANT)
    // For the shared time row (MediaTimeRow.qml): a lone bubble always shows its time.
    Q_PROPERTY(bool inMediaGroup READ inMediaGroup CONSTANT)
    Q_PROPERTY(bool showFooter READ showFooter CONSTANT)
    Q_PROPERTY(bool isMe READ isMe CONSTANT)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor foreground READ foreground CONSTANT)
    Q_PROPERTY(QColor timeColor READ timeColor CONSTANT)
    Q_PROPERTY(QColor seenColor READ seenColor CONSTANT)
    Q_PROPERTY(QString timeLabel READ timeLabel CONSTANT)
    Q_PROPERTY(QString statusMark READ statusMark CONSTANT)
    Q_PROPERTY(bool isStarred READ isStarred CONSTANT)
    Q_PROPERTY(bool isForwarded READ isForwarded CONSTANT)
    Q_PROPERTY(double transferProgress READ transferProgress CONSTANT)
    Q_PROPERTY(QString percentText READ percentText CONSTANT)
    Q_PROPERTY(bool canCancelUpload READ canCancelUpload CONSTANT)
    Q_PROPERTY(QString button READ button NOTIFY playbackChanged)
    Q_PROPERTY(QColor playIconColor READ playIconColor CONSTANT)
    Q_PROPERTY(double stripProgress READ stripProgress NOTIFY playbackChanged)
    Q_PROPERTY(QColor activeColor READ activeColor NOTIFY playbackChanged)
    Q_PROPERTY(QColor inactiveColor READ inactiveColor CONSTANT)
    Q_PROPERTY(QString durationText READ durationText NOTIFY playbackChanged)
    Q_PROPERTY(QString speedLabel READ speedLabel NOTIFY speedChanged)
    Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)

public:
    explicit VoiceBubbleViewModel(MediaItemInputs inputs, QObject* parent = nullptr);
    ~VoiceBubbleViewModel() override;

    QString messageId() const { return in_.message.id; }
    bool inMediaGroup() const { return false; }
    bool showFooter() const { return true; }
    QString bubbleKind() const { return QStringLiteral("voice"); }
    bool isMe() const { return in_.isMe; }
    QColor background() const;
    QColor foreground() const;
    QColor timeColor() const { return in_.timeColor; }
    QColor seenColor() const { return in_.seenColor; }
    QString timeLabel() const { return in_.timeLabel; }
    QString statusMark() const;
    bool isStarred() const { return in_.message.isStarred; }
    bool isForwarded() const { return in_.message.isForwarded; }
    double transferProgress() const;
    QString percentText() const;
    bool canCancelUpload() const { return in_.message.uploadStatus != QStringLiteral("completed"); }
    QString button() const;
    QColor playIconColor() const;
    double stripProgress() const;
    QColor activeColor() const;
    QColor inactiveColor() const;
    QString durationText() const;
    QString speedLabel() const;
    QString accessibleName() const { return QStringLiteral("Voice message"); }
    const BubbleAudioSlice& slice() const { return slice_; }
    bool sending() const;

    // The prepared bars for a strip of this width (kept while the bar count stays).
    Q_INVOKABLE QVariantList bars(qreal width);
    // The strip's bar width and gap ({"barWidth", "gap"}) for n bars in a width.
    Q_INVOKABLE QVariantMap geometry(int bars, qreal width, qreal height) const;
    Q_INVOKABLE void togglePlay();
    // A tap or a finished drag on the strip.
    Q_INVOKABLE void seek(double fraction);
    // A sideways drag on the strip began or ended: swipe-to-reply stands back meanwhile.
    Q_INVOKABLE void setScrubbing(bool scrubbing);
    Q_INVOKABLE void cycleSpeed();
    Q_INVOKABLE void startDownload();
    Q_INVOKABLE void retryDownload();
    Q_INVOKABLE void cancelDownload();
    Q_INVOKABLE void cancelUpload();
    // The red arrow: the full re-send.
    Q_INVOKABLE void retryUpload();
    // The "SEND" or "RESEND" chip.
    Q_INVOKABLE void resend();

    // What this device remembers of a scrub on an idle note (kept while the program runs).
    static bool scrubbedWhileIdle(const QString& messageId);

Q_SIGNALS:
    void playbackChanged();
    void speedChanged();

private:
    void follow();
    void autoPlayCheck();
    MediaSendRequest sendRequest() const;
    double liveProgress() const;
    bool tintOn() const;

    // The red snack bar of a transfer that failed, while the bubble is shown.
    std::function<void()> failureNotice(const QString& text) const;
    MediaItemInputs in_;
    QString path_;
    QList<double> waveform_;
    BubbleAudioSlice slice_;
    std::optional<double> pendingSeekFraction_;
    std::optional<QString> lastPlaybackError_;
    QList<double> paintedBars_;
    int paintedBarCount_ = -1;
    core::TimerHandle afterFrame_;
    core::TimerHandle autoPlayTimer_;
};

}  // namespace velm::app
