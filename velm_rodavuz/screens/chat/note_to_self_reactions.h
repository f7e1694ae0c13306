#pragma once

#include <QString>

namespace velm::app {

// Reactions in the notes chat never reach the server: the user's one emoji on a message is
// set or taken back in the local row alone.
namespace note_to_self_reactions {

// Takes the user's emoji back when the message holds it from them, else makes it their
// only one. False when the message is not stored.
bool toggle(const QString& messageId, const QString& emoji, const QString& userId);

}  // namespace note_to_self_reactions

}  // namespace velm::app
