/*
 * Draws a caller's initial on a coloured circle and keeps the result as a PNG in the account's
 * temporary folder. generateLetterAvatar leads the way: the name gives the initial, the seed gives
 * a hash, and both together give the file name. Only when that file is missing does renderToPng
 * draw it, in the colours picked by the hash. Exceptions on the way end in a log line and an empty
 * result.
 */
#include "velm_chat/services/call/callkit_avatar.h"

#include "core/async.h"
#include "platform/app_folders.h"
#include "platform/private_files.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <array>
#include <stdexcept>

namespace velm::chat::callkit_avatar {

namespace {

struct Pair {
    QRgb background;
    QRgb letter;
};

// The values carry no alpha byte; QColor::fromRgb ignores alpha, so the colours come out opaque.
// Changing the order or the number of pairs gives callers other colours, but files already written
// keep the old ones, because their names hold only the hash and the initial.
constexpr std::array<Pair, 25> kColors{{
    {0xE8D5C0, 0x8B6914}, {0xD4C5E8, 0x6B46C1}, {0xFFF4C7, 0xB45309}, {0xBBF7D0, 0x065F46}, {0xDDD6FE, 0x5B21B6},
    {0xFDE68A, 0x92400E}, {0xFECDD3, 0x9F1239}, {0xBFDBFE, 0x1E40AF}, {0xE0E7FF, 0x3730A3}, {0xD1FAE5, 0x047857},
    {0xFEF3C7, 0xB45309}, {0xE0F2FE, 0x0369A1}, {0xF3E8FF, 0x7C2D12}, {0xECFDF5, 0x14532D}, {0xFEF7CD, 0x365314},
    {0xF1F5F9, 0x334155}, {0xFFE4E6, 0xBE185D}, {0xEDE9FE, 0x7C3AED}, {0xDCFCE7, 0x166534}, {0xFEF9C3, 0x854D0E},
    {0xE7E5E4, 0x57534E}, {0xDCFDF7, 0x115E59}, {0xFDF4FF, 0xA21CAF}, {0xF0F9FF, 0x0E7490}, {0xFEFCE8, 0x9A3412},
}};

constexpr int kSize = 256;

}  // namespace

QString initialFor(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("?");
    // A character outside the basic plane, such as an emoji, takes two UTF-16 units, which have to
    // be joined; the first alone would be half a character.
    const char32_t first = trimmed.at(0).isHighSurrogate() && trimmed.size() > 1
                               ? QChar::surrogateToUcs4(trimmed.at(0), trimmed.at(1))
                               : trimmed.at(0).unicode();
    const char32_t upper = QChar::toUpper(first);
    return QString::fromUcs4(&upper, 1);
}

quint32 seedHash(const QString& seed) {
    // FNV-1a over the UTF-8 bytes: the same file name in every run.
    quint32 hash = 2166136261u;
    for (const char byte : seed.toUtf8()) {
        // char may be signed. Without the cast, a byte from 0x80 up would be sign-extended and
        // flip the upper 24 bits of the hash too.
        hash ^= static_cast<quint8>(byte);
        hash *= 16777619u;
    }
    // Drops the top bit, which leaves 0 to 2147483647.
    return hash & 0x7fffffffu;
}

AvatarColors colorsFor(quint32 hash) {
    // Hash 57, for example, leaves 7 when divided by 25 and takes the eighth pair, 0xBFDBFE with
    // 0x1E40AF.
    const Pair& pair = kColors[hash % kColors.size()];
    return {QColor::fromRgb(pair.background), QColor::fromRgb(pair.letter)};
}

QString avatarDir() {
    // Earlier versions kept every account's callers in one folder of the temporary root.
    const QString shared = platform::AppFolders::instance().temporary() + QStringLiteral("/callkit_avatars");
    // Runs before the session check, so the shared folder is removed even when nobody is signed
    // in.
    if (QFileInfo::exists(shared)) QDir(shared).removeRecursively();
    const std::optional<QString> account = MediaPathResolver::sessionTemporaryFolder();
    if (!account) throw NoChatSession::instance();
    const QString dir = *account + QStringLiteral("/callkit_avatars");
    if (!platform::ensurePrivateFolder(dir)) throw std::runtime_error("cannot create " + dir.toStdString());
    return dir;
}

// Hash 57 and the initial "A", whose one byte is 0x41, give "avatar_57_41.png".
QString fileNameFor(quint32 hash, const QString& initial) {
    return QStringLiteral("avatar_") + QString::number(hash) + QLatin1Char('_') +
           QString::fromLatin1(initial.toUtf8().toHex()) + QStringLiteral(".png");
}

std::optional<QByteArray> renderToPng(const QString& initial, const AvatarColors& colors) {
    try {
        // Text needs the GUI application's fonts; a program without one draws nothing.
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            throw std::runtime_error("no GUI application to draw text");
        }
        QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
        // The corners outside the circle stay transparent in the PNG.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors.background);
        painter.drawEllipse(QPointF(kSize / 2.0, kSize / 2.0), kSize / 2.0, kSize / 2.0);
        QFont font;
        font.setPixelSize(128);
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(colors.letter);
        const QFontMetrics metrics(font);
        const QRect bounds = metrics.tightBoundingRect(initial);
        // The bounds are measured from the text's origin on the baseline, so left and top have to
        // be taken off again. With width 80 and left 6, x is 88 - 6 = 82 and the ink spans 88 to
        // 168. With height 92 and top -92, y is 82 + 92 = 174.
        const double x = (kSize - bounds.width()) / 2.0 - bounds.left();
        const double y = (kSize - bounds.height()) / 2.0 - bounds.top();
        painter.setLayoutDirection(Qt::LeftToRight);
        painter.drawText(QPointF(x, y), initial);
        painter.end();
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG")) throw std::runtime_error("PNG encoding failed");
        return png;
    } catch (...) {
        Logger::warning(QStringLiteral("CALLKIT_AVATAR: render failed: ") + core::currentExceptionText());
        return std::nullopt;
    }
}

std::optional<QString> generateLetterAvatar(const QString& displayName, const QString& seed) {
    try {
        const QString initial = initialFor(displayName);
        const quint32 hash = seedHash(seed);
        const QString path = QDir(avatarDir()).filePath(fileNameFor(hash, initial));
        // A caller who changes names but keeps the initial gets the same file again.
        if (QFileInfo::exists(path)) return path;
        const auto png = renderToPng(initial, colorsFor(hash));
        if (!png) return std::nullopt;
        if (!platform::writePrivateFile(path, *png)) throw std::runtime_error("cannot write " + path.toStdString());
        return path;
    } catch (...) {
        Logger::warning(QStringLiteral("CALLKIT_AVATAR: generate failed: ") + core::currentExceptionText());
        return std::nullopt;
    }
}

}  // namespace velm::chat::callkit_avatar
