#pragma once

namespace velm::app {

// When two direct chats of a peer become one (chat library, direct_chat_merge.h), what this
// program keeps of the merged-away chat follows it into the kept one: its text draft (joined
// under the kept chat's own), its voice draft and its reading position (where the kept chat
// has none). Registered once, before the first chat database opens.
void followMergedChats();

}  // namespace velm::app
