#pragma once

#include "velm_chat/models/voice_draft.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

namespace velm::chat {
class MessageInput;
class VoiceRecordingService;
}  // namespace velm::chat

namespace velm::app {

class SnackBarHost;
class VoiceDraftPlayer;
class VoiceRecordButton;

// The composer's voice side: the record button, the locked recording's bar (elapsed time,
// delete, pause to draft, send) and the voice-draft bar, which replaces the text field while
// a conversation holds a draft. Drafts are saved per conversation and offered again when it
// opens; the composer state (recording, locked, pending draft) is the chat screen's, which
// the text side reads as well.
class ComposerVoice final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* button READ buttonObject CONSTANT)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY changed)
    Q_PROPERTY(bool isLocked READ isLocked NOTIFY changed)
    Q_PROPERTY(QString lockedElapsedText READ lockedElapsedText NOTIFY changed)
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY changed)
    Q_PROPERTY(QString draftPath READ draftPath NOTIFY changed)
    Q_PROPERTY(QString draftDurationText READ draftDurationText NOTIFY changed)
    Q_PROPERTY(int draftDurationMs READ draftDurationMs NOTIFY changed)
    Q_PROPERTY(QVariantList draftWaveform READ draftWaveform NOTIFY changed)
    Q_PROPERTY(QObject* draftPlayer READ draftPlayerObject NOTIFY changed)

public:
    using SendVoice = std::function<void(const QString& path, const QString& duration, const QList<double>& waveform)>;

    ComposerVoice(chat::MessageInput& state, SendVoice sendVoice, SnackBarHost* snacks,
                  chat::VoiceRecordingService* recorder = nullptr, QObject* parent = nullptr);
    ~ComposerVoice() override;

    // The conversation the composer writes to (none before a first message makes it): its
    // stored draft shows when its file is still there, else the stale entry goes.
    void setConversationId(std::optional<QString> conversationId);

    VoiceRecordButton& button() { return *button_; }
    QObject* buttonObject() const;
    chat::MessageInput& state() { return state_; }
    bool isRecording() const;
    bool isLocked() const;
    // "mm:ss"
    QString lockedElapsedText() const;
    bool hasDraft() const;
    QString draftPath() const;
    QString draftDurationText() const;
    int draftDurationMs() const;
    // The draft's samples, or six resting ones when it has none.
    QVariantList draftWaveform() const;
    // The draft bar's player (a VoiceDraftPlayer), one per draft; none without a draft.
    VoiceDraftPlayer* draftPlayer() const { return draftPlayer_.get(); }
    QObject* draftPlayerObject() const;

    Q_INVOKABLE void sendDraft();
    Q_INVOKABLE void deleteDraft();
    Q_INVOKABLE void lockedSend();
    Q_INVOKABLE void lockedCancel();
    Q_INVOKABLE void lockedPause();

    // "m:ss" of milliseconds.
    static QString formatMs(qint64 ms);

Q_SIGNALS:
    void changed();
    // The field gives up its focus when a recording starts.
    void unfocusText();

private:
    // A new draft (another file) gets a fresh player; no draft, none.
    void followDraft();

    SendVoice sendVoice_;
    SnackBarHost* snacks_;
    chat::MessageInput& state_;
    std::unique_ptr<VoiceRecordButton> button_;
    std::optional<QString> conversationId_;
    std::unique_ptr<VoiceDraftPlayer> draftPlayer_;
    QString draftPlayerPath_;
};

}  // namespace velm::app
