#pragma once

#include <QByteArray>
#include <QColor>
#include <QString>

#include <optional>

// Letter avatars for callers without a picture: the native call screen wants an image file.
namespace velm::chat::callkit_avatar {

struct AvatarColors {
    QColor background;
    QColor letter;
};

// The trimmed name's first code point, upper-cased; "?" for an empty name.
QString initialFor(const QString& name);
// Stable across runs and never negative.
quint32 seedHash(const QString& seed);
AvatarColors colorsFor(quint32 hash);
// The folder "callkit_avatars" in the signed-in account's temporary folder, made when missing
// and emptied with it at sign-out; NoChatSession without a session.
QString avatarDir();
// "avatar_<hash>_<initial>.png" with the initial's UTF-8 bytes in hex: the name is another
// account's text, and a "/" or ".." in it must not reach the path.
QString fileNameFor(quint32 hash, const QString& initial);
// A 256 x 256 PNG: the initial on a filled circle; none when it cannot be drawn.
std::optional<QByteArray> renderToPng(const QString& initial, const AvatarColors& colors);
// The path of the avatar file, made on first use and reused afterwards; none on failure.
std::optional<QString> generateLetterAvatar(const QString& displayName, const QString& seed);

}  // namespace velm::chat::callkit_avatar
