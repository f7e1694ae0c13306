#pragma once

namespace velm::chat {

namespace sqlite {
class Connection;
}

// Writes the seven default settings rows of a new file, in order; a row whose key exists
// takes the default's columns instead.
void insertDefaultSettings(sqlite::Connection& connection);

}  // namespace velm::chat
