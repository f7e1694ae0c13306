#!/usr/bin/env python3
"""The coroutine check against small sources: what it must refuse and what it must let through."""
import importlib.machinery
import importlib.util
import os
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-coroutines")


def load_check():
    loader = importlib.machinery.SourceFileLoader("check_coroutines", CHECK)
    found = importlib.util.spec_from_loader("check_coroutines", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


check = load_check()


class CheckCoroutinesTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, source, library, words of the report; empty when it must pass)
            ("an await inside a condition",
             "QCoro::Task<> f() { if (co_await g()) {} }", True, "await inside a condition"),
            ("an await inside ?:",
             "QCoro::Task<> f() { int x = a ? co_await g() : 1; }", True, "await inside ?:"),
            ("a temporary lambda in an awaited call",
             "QCoro::Task<> f() { co_await g([] { return 1; }); }", True, "temporary lambda in an awaited call"),
            ("a nested event loop in library code",
             "void f() { QEventLoop loop; }", True, "nested event loop in library code"),
            ("a nested event loop in a test", "void f() { QEventLoop loop; }", False, ""),
            ("the session read after the first await",
             "QCoro::Task<> f() {\n co_await g();\n ChatSession::requireDb().execute(q);\n}", True,
             ":3: current-session accessor after a suspension"),
            ("the current session taken after a wait",
             "QCoro::Task<> f() { co_await g(); auto s = ChatSession::current(); }", True,
             "current-session accessor after a suspension"),
            ("the data façade of whoever is current after a wait",
             "QCoro::Task<> f() { co_await g(); DatabaseService::instance().markChatAsRead(id); }", True,
             "current-session accessor after a suspension"),
            ("a tag taken after a wait",
             "QCoro::Task<> f() { co_await g(); auto t = AccountSessionTag::now(source); }", True,
             "current-session accessor after a suspension"),
            ("a lambda coroutine that reads the session after its await",
             "void f() { auto run = [](int x) -> QCoro::Task<> { co_await g(x); ChatSession::requireDb(); }; }",
             True, "current-session accessor after a suspension"),
            ("a read in a loop that awaits runs again after the wait",
             "QCoro::Task<> f() { for (auto id : ids) { ChatSession::requireDb().execute(id); co_await g(); } }",
             True, "current-session accessor after a suspension"),
            ("the session taken before the first await and used after",
             "QCoro::Task<> f() {\n auto s = ChatSession::require();\n co_await g();\n s->db().execute(q);\n}",
             True, ""),
            ("an accessor in a function that never awaits",
             "void f() { ChatSession::requireDb().execute(q); DatabaseService::instance().x(); }", True, ""),
            ("an accessor in a plain lambda inside a coroutine is its own body",
             "QCoro::Task<> f() { co_await g(); auto read = [] { return ChatSession::current(); }; }", True, ""),
            ("an accessor in a condition before the first await",
             "QCoro::Task<> f() { if (!ChatSession::current()) co_return; co_await g(); }", True, ""),
            ("an accessor named in a comment or a string",
             "QCoro::Task<> f() { co_await g(); // ChatSession::current()\n log(\"ChatSession::requireDb()\"); }",
             True, ""),
            ("an accessor after an await in a test", "QCoro::Task<> f() { co_await g(); ChatSession::current(); }",
             False, ""),
        ]
        for what, source, library, words in cases:
            with self.subTest(what):
                found = check.check("a.cpp", source, library)
                if words:
                    self.assertTrue(any(words in f for f in found), found)
                else:
                    self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
