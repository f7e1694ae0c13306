#pragma once

#include <QString>

namespace velm::app {

// The support e-mail address of this build (the CMake setting VELM_SUPPORT_EMAIL).
QString supportEmail();

}  // namespace velm::app
