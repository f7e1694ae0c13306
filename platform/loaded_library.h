#pragma once

#include <QLibrary>
#include <QString>

namespace velm::platform {

// A shared library opened at its first use instead of by the loader at the program's start,
// so a start that never plays or decodes media does not load media's library trees. A
// library or function that is missing stops the program with the loader's message, as a
// missing library stopped its start before.
class LoadedLibrary {
public:
    // name and major version as QLibrary takes them ("avcodec", 59 opens libavcodec.so.59).
    LoadedLibrary(const QString& name, int version);

    template <typename F>
    void bind(F*& to, const char* symbol) {
        to = reinterpret_cast<F*>(resolve(symbol));
    }

private:
    QFunctionPointer resolve(const char* symbol);

    QLibrary library_;
};

}  // namespace velm::platform
