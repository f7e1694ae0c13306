/*
 * Looks for an unmasked frame in bytes the websocket has yet to read, without consuming them.
 * feed() decides whether the upgrade head still stands at the front of the buffer, and follow()
 * walks the frames after it as a state machine. stage_ and payloadLeft_ carry over between calls,
 * so the buffer passed must begin at the first unread byte.
 */
#include "backend/devserver/client_frame_check.h"


namespace velm::devserver {

bool ClientFrameCheck::feed(const QByteArray& unread) {
    if (!upgraded_) {
        if (head_.isEmpty()) {
            const qsizetype end = unread.indexOf("\r\n\r\n");
            if (end < 0) return true;
            head_ = unread.left(end + 4);
        }
        if (unread.startsWith(head_)) {
            // Nothing is read yet: the frames after the head are followed afresh each time.
            stage_ = Stage::header;
            payloadLeft_ = 0;
            return follow(unread, head_.size());
        }
        // The head has left the buffer, so the websocket took it; stage_ stays where the last call
        // stopped.
        upgraded_ = true;
        head_.clear();
    }
    return follow(unread, 0);
}

bool ClientFrameCheck::follow(const QByteArray& bytes, qsizetype from) {
    const auto byte = [&](qsizetype i) { return quint8(bytes[i]); };
    qsizetype i = from;
    while (i < bytes.size()) {
        if (stage_ == Stage::payload) {
            // The websocket takes a payload only once all of it is there.
            if (quint64(bytes.size() - i) < payloadLeft_) break;
            i += qsizetype(payloadLeft_);
            payloadLeft_ = 0;
            stage_ = Stage::header;
            continue;
        }
        // A masked 5-byte message takes 2 header, 4 mask and 5 payload bytes. One of 256 bytes has
        // length 126 in its header, then 01 00 in length16.
        const qsizetype need = stage_ == Stage::header ? 2 : stage_ == Stage::length16 ? 2 : stage_ == Stage::length64 ? 8 : 4;
        if (bytes.size() - i < need) break;  // the websocket leaves this stage unread too
        switch (stage_) {
        case Stage::header: {
            if (!(byte(i + 1) & 0x80)) return false;
            const quint8 length = byte(i + 1) & 0x7F;
            payloadLeft_ = length;
            stage_ = length == 126 ? Stage::length16 : length == 127 ? Stage::length64 : Stage::mask;
            break;
        }
        case Stage::length16:
            payloadLeft_ = (quint64(byte(i)) << 8) | byte(i + 1);
            stage_ = Stage::mask;
            break;
        case Stage::length64:
            payloadLeft_ = 0;
            for (int k = 0; k < 8; ++k) payloadLeft_ = (payloadLeft_ << 8) | byte(i + k);
            stage_ = Stage::mask;
            break;
        case Stage::mask:
            // An empty frame has no payload stage, so the next header follows its mask.
            stage_ = payloadLeft_ ? Stage::payload : Stage::header;
            break;
        case Stage::payload:
            break;
        }
        i += need;
    }
    return true;
}

}  // namespace velm::devserver
