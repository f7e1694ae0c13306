#include "platform/loaded_library.h"

#include <QtGlobal>

namespace velm::platform {

LoadedLibrary::LoadedLibrary(const QString& name, int version) : library_(name, version) {
    if (!library_.load()) qFatal("%s", qPrintable(library_.errorString()));
}

QFunctionPointer LoadedLibrary::resolve(const char* symbol) {
    const QFunctionPointer f = library_.resolve(symbol);
    if (!f) qFatal("%s", qPrintable(library_.errorString()));
    return f;
}

}  // namespace velm::platform
