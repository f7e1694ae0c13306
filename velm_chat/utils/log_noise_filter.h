#pragma once

#include <QStringView>

#include <span>

namespace velm::chat {

// The fixed list of routine phrases whose info and debug lines the log store drops.
class LogNoiseFilter {
public:
    // Whether any phrase occurs in the text (case-sensitive, by UTF-16 code units).
    static bool containsPhrase(QStringView text);
    // The phrases themselves, in match order.
    static std::span<const char16_t* const> phrases();
};

}  // namespace velm::chat
