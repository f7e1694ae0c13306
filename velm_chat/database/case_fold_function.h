#pragma once

struct sqlite3;

namespace velm::chat::sqlite {

// The SQL function folded_contains(text, needle) on the connection: 1 when the text, folded
// as foldCaseForSearch folds it ("ПРИВЕТ" and "Привет" both give "привет"), contains the
// needle, which the caller folded, literally ("%" and "_" are themselves); 0 otherwise and
// for a NULL. Other values are read as text. SQLite's own lower() and LIKE fold ASCII
// letters only.
// Answers SQLite's result code.
int addCaseFoldFunction(sqlite3* db);

}  // namespace velm::chat::sqlite
