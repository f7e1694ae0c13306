#pragma once

#include <QString>

namespace velm::core {

// The calling thread's stack as this process can name it, one frame a line, innermost
// first, without this function's own frame; a line saying so where the system offers none.
QString currentStackTrace();

}  // namespace velm::core
