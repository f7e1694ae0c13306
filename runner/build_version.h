#pragma once

#include <QString>

namespace velm::runner {

// "<version>+<build number>" of this build, as the application object carries it.
QString builtVersionText();

}  // namespace velm::runner
