#pragma once

#include <QStringView>

namespace velm::chat {

// The fixed list of routine phrases whose info and debug lines the log store drops.
class LogNoiseFilter {
public:
    // Whether any phrase occurs in the text (case-sensitive, by UTF-16 code units).
    static bool containsPhrase(QStringView text);
};

}  // namespace velm::chat
