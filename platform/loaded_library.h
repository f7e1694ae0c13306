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

// For a table of functions written as X(library, name): its member per function, typed as
// the function's declaration, and its binding from a struct with a LoadedLibrary per library.
#define VELM_LOADED_FUNCTION(library, name) decltype(&::name) name;
#define VELM_BIND_LOADED_FUNCTION(library, name) libraries.library.bind(table.name, #name);

// The table bound at the first call on any thread. Its libraries stay open for the
// program's life, so the functions bound stay valid.
template <typename Table, typename Libraries, typename Bind>
const Table& boundOnce(Bind bind) {
    static Libraries libraries;
    static const Table table = [&] {
        Table t;
        bind(libraries, t);
        return t;
    }();
    return table;
}

}  // namespace velm::platform
