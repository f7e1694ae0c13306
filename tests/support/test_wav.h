#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QString>

#include <functional>

namespace velm::test {

// Writes a mono 16-bit PCM WAV of `count` samples at `rate` to path, each sample from
// `sample(i)`; answers the path.
inline QString writeWav(const QString& path, int count, const std::function<qint16(int)>& sample, int rate = 8000) {
    QByteArray pcm;
    QDataStream out(&pcm, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    for (int i = 0; i < count; ++i) out << sample(i);
    QByteArray wav;
    QDataStream w(&wav, QIODevice::WriteOnly);
    w.setByteOrder(QDataStream::LittleEndian);
    w.writeRawData("RIFF", 4);
    w << quint32(36 + pcm.size());
    w.writeRawData("WAVEfmt ", 8);
    w << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    w.writeRawData("data", 4);
    w << quint32(pcm.size());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(wav + pcm);
    return path;
}

}  // namespace velm::test
