#pragma once

#include "velm_chat/models/enum_names.h"

namespace velm::chat {

// The kinds of message. A value's name is the text stored as a message's type.
enum class MessageType { text, image, audio, voice, video, document, location, contact, system, reaction, gif, sticker };

const EnumNames<MessageType>& messageTypeNames();

// The value of that exact name (case counts); text for a name that matches none.
MessageType messageTypeFromString(const QString& text);

}  // namespace velm::chat
