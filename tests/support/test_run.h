#pragma once

namespace velm::test {

// Runs every test with the standard folders below a temporary root and an in-memory secure
// store, so nothing a test writes reaches the user's real folders or keychain. Call it
// with the Qt application already made.
int runAllTests(int& argc, char** argv);

}  // namespace velm::test
