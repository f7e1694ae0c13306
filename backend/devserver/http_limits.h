#pragma once

#include <QtGlobal>

namespace velm::devserver {

// What one client may ask of the server before it is refused or closed. Every surface
// that reads from a socket takes its bounds from here.
struct HttpLimits {
    qint64 maxBodyBytes = 8 * 1024 * 1024;  // larger bodies: 413 before they are read
    qint64 maxUploadBytes = 52429653;        // the same for bodies under /storage/v1/ (objects): the media_files
                                             // bucket's limit, a 50 MB file once sealed
    int maxHeadBytes = 64 * 1024;            // request line and headers: 431 past it
    int maxHeaderCount = 100;
    int maxConnections = 512;                // every socket, websockets too; then the longest idle one is closed, or 503
    qint64 idleTimeoutMs = 30000;            // a kept-alive connection with no request
    qint64 headTimeoutMs = 10000;            // first byte to the end of the headers
    qint64 bodyTimeoutMs = 30000;            // end of the headers to the end of the body
};

}  // namespace velm::devserver
