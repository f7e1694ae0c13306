#pragma once

#include <QString>

namespace velm::test {

// Writes a 2 s MPEG-4 clip of 320 x 240 at 25 frames a second: red on the left, blue on the
// right, a green strip along the bottom, so that both the sides and the orientation show.
bool writeClip(const QString& path);

}  // namespace velm::test
