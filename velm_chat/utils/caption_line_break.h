#pragma once

#include <QString>

namespace velm::chat {

// Lets very long words wrap: a run of 12 or more user-perceived characters without white
// space gets a zero-width space between every two of its characters.
class CaptionLineBreak {
public:
    static QString forDisplay(const QString& text);
};

}  // namespace velm::chat
