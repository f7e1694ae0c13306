#pragma once

struct sqlite3;

namespace velm::chat::sqlite {

// The SQL function casefold(text) on the connection: the text as foldCaseForSearch gives it
// ("ПРИВЕТ" and "Привет" both give "привет"); NULL stays NULL, other values are read as
// text. SQLite's own lower() and LIKE fold ASCII letters only.
// Answers SQLite's result code.
int addCaseFoldFunction(sqlite3* db);

}  // namespace velm::chat::sqlite
