#include "backend/devserver/open_file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace velm::devserver {

int raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? INT_MAX : int(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

int socketCapFor(int openFiles, int workerThreads) {
    const int reserve = 128 + 4 * std::max(workerThreads, 1);
    return std::max(openFiles - reserve, 16);
}

}  // namespace velm::devserver
