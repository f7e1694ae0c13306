#include "velm_rodavuz/screens/chat/optimistic_message.h"

#include "core/date_time.h"

#include <QLocale>
#include <QStringList>

#include <cmath>

namespace velm::app::optimistic_message {

chat::Message base(const QString& id, const QString& conversationId, const QString& senderId, const QString& type,
                   const QString& status, qint64 sequence) {
    chat::Message m;
    m.id = id;
    m.conversationId = conversationId;
    m.senderId = senderId;
    m.type = type;
    m.status = status;
    m.isForwarded = false;
    m.forwardCount = 0;
    m.reactions = QString();
    m.mentions = QString();
    m.linkPreviews = QString();
    m.createdAt = core::DateTime::now();
    m.updatedAt = m.createdAt;
    m.sequenceNumber = sequence;
    m.uploadProgress = 0.0;
    m.encryptionStatus = QStringLiteral("none");
    return m;
}

chat::Message media(const QString& id, const QString& conversationId, const QString& senderId, const MediaCopy& copy,
                    qint64 sequence) {
    // A video is "sending" until its service call; the others start "uploading".
    const QString status = copy.type == u"video" ? QStringLiteral("sending") : QStringLiteral("uploading");
    chat::Message m = base(id, conversationId, senderId, copy.type, status, sequence);
    m.content = copy.content;
    m.mediaPath = copy.path;
    m.mediaMimeType = copy.mimeType;
    if (!copy.fileName.isEmpty()) m.originalFilename = copy.fileName;
    m.mediaSize = copy.sizeBytes;
    m.mediaDuration = copy.durationMs;
    if (copy.waveform) m.waveformData = joinedWaveform(*copy.waveform);
    return m;
}

QString joinedWaveform(const QList<double>& samples) {
    QStringList parts;
    parts.reserve(samples.size());
    for (const double v : samples) {
        QString text = QString::number(v, 'g', QLocale::FloatingPointShortest);
        if (std::isfinite(v) && v == std::trunc(v) && !text.contains(QLatin1Char('e'))) text += QStringLiteral(".0");
        parts << text;
    }
    return parts.join(QLatin1Char(','));
}

}  // namespace velm::app::optimistic_message
