#pragma once

#include <QByteArray>

namespace velm::devserver {

// Follows a client's websocket frames in the bytes its socket holds unread, ahead of the
// websocket that reads them, and finds the first frame a client sent without its mask
// (which the server answers by closing with 1002). The websocket reads a frame stage by
// stage (header, extended length, mask, the whole payload) and leaves unread a stage whose
// bytes are not all there yet; this check stops at the same place, so what it sees next
// begins where it stopped. Until the upgrade's head is read, only what follows the head is frames.
class ClientFrameCheck {
public:
    // unread: everything the socket holds unread now. False: a frame without its mask.
    bool feed(const QByteArray& unread);

private:
    enum class Stage { header, length16, length64, mask, payload };
    // Follows the frames of bytes from `from`; false at an unmasked one.
    bool follow(const QByteArray& bytes, qsizetype from);

    QByteArray head_;  // the upgrade's head while the websocket has not read it yet
    bool upgraded_ = false;
    Stage stage_ = Stage::header;
    quint64 payloadLeft_ = 0;
};

}  // namespace velm::devserver
