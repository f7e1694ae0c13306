#pragma once

#include <QString>

namespace velm::platform {

// The application package as this process knows it.
struct PackageInfo {
    QString version;
    QString buildNumber;  // empty when the package has none
};

// The application object's version text, split at its first "+" into version and build
// number. Throws std::runtime_error without an application object or without a version.
PackageInfo packageInfo();

// This computer's name (its host name) without surrounding white space. Throws
// std::runtime_error when the system gives none.
QString computerName();

}  // namespace velm::platform
