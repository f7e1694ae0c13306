#pragma once

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The built-in sticker packs of the current session's database.
class StickerService {
public:
    static StickerService& instance();

    // Seeds the packs that ship with the program and removes bundled packs that no longer
    // ship; throws NoChatSession without a session.
    QCoro::Task<> seedBundledPacks();
};

}  // namespace velm::chat
