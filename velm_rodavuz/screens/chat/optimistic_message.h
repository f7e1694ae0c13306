#pragma once

#include "velm_chat/database/tables/messages_table.h"

#include <QList>
#include <QString>

#include <optional>

namespace velm::app::optimistic_message {

// The columns every optimistic copy shares: not forwarded, no reactions, mentions or link
// previews, created now, placed after the newest row shown, nothing uploaded or sealed yet.
chat::Message base(const QString& id, const QString& conversationId, const QString& senderId, const QString& type,
                   const QString& status, qint64 sequence);

// What a picture, video, document or voice note shows before any work on its file.
struct MediaCopy {
    QString type;
    QString path;
    QString mimeType;
    // The caption as the message carries it (view-once mark included); none for a voice note.
    std::optional<QString> content;
    QString fileName;
    std::optional<qint64> sizeBytes;
    std::optional<qint64> durationMs;
    std::optional<QList<double>> waveform;
};
chat::Message media(const QString& id, const QString& conversationId, const QString& senderId, const MediaCopy& copy,
                    qint64 sequence);

// A waveform as the copy keeps it: the values joined by ",", each in its shortest form and a
// whole one with ".0".
QString joinedWaveform(const QList<double>& samples);

}  // namespace velm::app::optimistic_message
