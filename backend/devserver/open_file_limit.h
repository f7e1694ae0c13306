#pragma once

namespace velm::devserver {

// Raises the process's soft limit of open files to its hard limit; answers the soft
// limit in force afterwards.
int raiseOpenFileLimit();

// The sockets a server may hold with that many open files, keeping room for its database
// connections (two per worker in each of two pools, and its own), function runs and files.
int socketCapFor(int openFiles, int workerThreads);

}  // namespace velm::devserver
