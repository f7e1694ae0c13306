/*
 * Creates each thread's event object on its first call; it ends with that thread.
 */
#include "velm_chat/services/data/user_profile_events.h"

namespace velm::chat {

UserProfileEvents& UserProfileEvents::instance() {
    thread_local UserProfileEvents events;
    return events;
}

}  // namespace velm::chat
