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
            ("a read after an if whose branch awaited",
             "QCoro::Task<> f() { if (x) { co_await g(); } ChatSession::requireDb().execute(q); }", True,
             "current-session accessor after a suspension"),
            ("a read in the else of a branch that awaited, after another wait",
             "QCoro::Task<> f() { if (x) { co_await g(); } else { co_await h(); ChatSession::current(); } }", True,
             "current-session accessor after a suspension"),
            ("a read in the other branch of the if that awaited",
             "QCoro::Task<> f() { if (x) { co_await g(); } else if (y) { ChatSession::current(); } else { ChatSession::requireDb(); } }",
             True, ""),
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


# Small project sources that the helper cases share: what reads the current account, and what
# is bound to the session it was given.
HELPERS = {
    "resolver.cpp": """
std::optional<AccountId> sessionAccount() { auto s = ChatSession::current(); return s ? s->account() : none; }
QString MediaPathResolver::documentsPath() { return mediaOf(sessionAccount()); }
QString MediaPathResolver::accountMediaPath(const AccountId& account) { return mediaOf(account); }
""",
    "auth.cpp": """
class ChatAuthProvider { public: virtual std::optional<QString> currentUserId() const = 0; };
class SupabaseAuthProvider : public ChatAuthProvider { public: std::optional<QString> currentUserId() const override; };
std::shared_ptr<ChatAuthProvider> ChatLibraryState::authProvider() { return state().provider; }
std::optional<QString> SupabaseAuthProvider::currentUserId() const { return idOf(supabase::SupabaseClient::instance().auth()); }
std::optional<QString> ChatLibraryState::currentUserId() { auto p = authProvider(); return p ? p->currentUserId() : none; }
std::optional<QString> VelmChat::currentUserId() { return ChatLibraryState::currentUserId(); }
""",
    "deletion.cpp": """
namespace velm::chat {
bool MessageDeletion::isMediaFileReferencedElsewhere(const QString& path) {
    return !rowsNaming(path).empty();
}
namespace {
std::vector<SqlRow> rowsNaming(const QString& path) { return ChatSession::requireDb().select(path); }
}
}
""",
    "data.cpp": """
DatabaseService& DatabaseService::of(const ChatSession& session) {
    session.requireCurrent();
    return instance();  // current-session: the session the caller holds was just proved current
}
void DatabaseService::markChatAsRead(QString id) { ChatSession::requireDb().execute(id); }
bool sameAccount(const std::shared_ptr<ChatSession>& held) {
    return ChatSession::current() == held;  // current-session: compares with the session the task holds
}
void wireTaps() { QObject::connect(a, &A::tapped, [] { ChatSession::requireDb().execute(q); }); }
""",
    "repair.cpp": """
QCoro::Task<bool> OwnMessageRepair::rewrapMedia(Message stored) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    co_await step(stored);
    co_return session != nullptr;
}
""",
    "service.cpp": """
struct ServiceDeps { std::function<std::optional<QString>()> currentUserId; };
class Service {
public:
    explicit Service(ServiceDeps deps);
    std::optional<QString> currentUserId() const;
private:
    ServiceDeps deps_;
};
Service::Service(ServiceDeps deps) : deps_(std::move(deps)) {
    if (!deps_.currentUserId) deps_.currentUserId = [] { return VelmChat::currentUserId(); };
}
std::optional<QString> Service::currentUserId() const { return deps_.currentUserId(); }
""",
    "records.cpp": """
class Records {
public:
    static Records overSession();
    static Records& instance();
    QCoro::Task<> backfill(QString id);
    int count() const;
};
Records Records::overSession() { return Records(); }
Records& Records::instance() { static Records r; return r; }
QCoro::Task<> Records::backfill(QString id) { co_await fetch(id); }
int Records::count() const { return 0; }
int Rows::count() const { return ChatSession::requireDb().count(); }
""",
}


class SessionHelpersTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, the coroutine's source, words of the report; empty when it must pass)
            ("a media-root helper that reads the session's account",
             "QCoro::Task<> f() {\n co_await g();\n auto p = MediaPathResolver::documentsPath();\n}",
             "task.cpp:3: current-session helper after a suspension: MediaPathResolver::documentsPath -> sessionAccount"),
            ("the current user through the chat library's entry",
             "QCoro::Task<> f() { co_await g(); auto me = VelmChat::currentUserId(); }",
             "VelmChat::currentUserId -> ChatLibraryState::currentUserId -> SupabaseAuthProvider::currentUserId"),
            ("the backend client itself", "QCoro::Task<> f() { co_await g(); SupabaseClient::instance().from(t); }",
             "current-session accessor after a suspension"),
            ("a plain function whose own helper reads the session",
             "QCoro::Task<> f(QString p) { co_await g(); if (!MessageDeletion::isMediaFileReferencedElsewhere(p)) remove(p); }",
             "MessageDeletion::isMediaFileReferencedElsewhere -> rowsNaming -> ChatSession::requireDb"),
            ("a callee that takes the current session at its start, called after a wait",
             "QCoro::Task<> OwnMessageRepair::run(Message m) {\n co_await a();\n auto t = rewrapMedia(m);\n co_await std::move(t);\n}",
             "task.cpp:3: current-session helper after a suspension: OwnMessageRepair::rewrapMedia -> ChatSession::current"),
            ("the current user through a std::function member the service fills in",
             "QCoro::Task<> Service::send(QString text) { co_await g(text); auto me = currentUserId(); }",
             "Service::currentUserId -> the lambda of .currentUserId -> VelmChat::currentUserId"),
            ("a helper called in a loop that awaits",
             "QCoro::Task<> f() { for (auto id : ids) { MediaPathResolver::documentsPath(); co_await g(id); } }",
             "current-session helper after a suspension"),
            ("a member called through an interface counts every override",
             "QCoro::Task<> f(std::shared_ptr<ChatAuthProvider> p) { co_await g(); auto me = p->currentUserId(); }",
             "SupabaseAuthProvider::currentUserId"),
            ("a member called on an object of unknown type when every function of its name reads",
             "QCoro::Task<> f() { co_await g(); auto me = provider()->documentsPath(); }",
             "MediaPathResolver::documentsPath"),
            ("a marker at the end of a line covers that line alone",
             "QCoro::Task<> f() {\n co_await g();\n ChatSession::current();  // current-session: held one compared\n"
             " ChatSession::current();\n}", "task.cpp:4: current-session accessor"),
            ("a marker without its reason", "QCoro::Task<> f() {\n co_await g();\n // current-session:\n ChatSession::current();\n}",
             "current-session accessor after a suspension"),
            ("a member coroutine on a temporary made by a factory",
             "QCoro::Task<> f(QString me) { return Records::overSession().backfill(me); }",
             "member coroutine called on a temporary: Records::backfill"),
            ("a member coroutine on a constructed temporary, even awaited",
             "QCoro::Task<> f(QString me) { co_await Records().backfill(me); }",
             "member coroutine called on a temporary: Records::backfill"),
            # the sound forms
            ("the helper called before the first wait",
             "QCoro::Task<> f() { auto p = MediaPathResolver::documentsPath(); co_await g(p); }", ""),
            ("the callee that takes the session started as the first wait",
             "QCoro::Task<> OwnMessageRepair::run(Message m) { co_await rewrapMedia(m); }", ""),
            ("the folder of the account the task holds",
             "QCoro::Task<> f(std::shared_ptr<ChatSession> s) { co_await g(); MediaPathResolver::accountMediaPath(s->account()); }",
             ""),
            ("the data façade of the session the task holds",
             "QCoro::Task<> f(std::shared_ptr<ChatSession> s) { co_await g(); DatabaseService::of(*s).markChatAsRead(id); }", ""),
            ("a comparison with the held session that names its reason",
             "QCoro::Task<> f(std::shared_ptr<ChatSession> s) { co_await g(); if (!sameAccount(s)) co_return; }", ""),
            ("a call that stays, with its reason in the comment above",
             "QCoro::Task<> f() {\n co_await g();\n // current-session: the tap of the signed-in user,\n"
             " // before its own waits\n MediaPathResolver::documentsPath();\n}", ""),
            ("a function that only hands a reading lambda to a signal",
             "QCoro::Task<> f() { co_await g(); wireTaps(); }", ""),
            ("a method of a type from outside the project with a reader's name",
             "QCoro::Task<> f() { QString documents; co_await g(); documents.documentsPath(); }", ""),
            ("a member called on an object of unknown type, its name shared with one that does not read",
             "QCoro::Task<> f() { co_await g(); records()->count(); }", ""),
            ("a std::function held by the task with a reader's name",
             "QCoro::Task<> f(std::function<QString()> documentsPath) { co_await g(); documentsPath(); }", ""),
            ("a plain member on a temporary, and a coroutine on the singleton",
             "QCoro::Task<> f(QString me) { int n = Records::overSession().count(); co_await Records::instance().backfill(me); }",
             ""),
        ]
        for what, source, words in cases:
            with self.subTest(what):
                sources = dict(HELPERS, **{"task.cpp": source})
                found = [f for f in check.check_sources(sources, lambda p: True) if f.startswith("task.cpp:")]
                if words:
                    self.assertTrue(any(words in f for f in found), found)
                else:
                    self.assertEqual(found, [])

    def test_the_helpers_themselves_pass(self):
        self.assertEqual(check.check_sources(HELPERS, lambda p: True), [])

    def test_the_pending_list_only_shrinks(self):
        finds = ["a.cpp:3: current-session helper after a suspension: g -> ChatSession::current (in f)",
                 "b.cpp:9: current-session helper after a suspension: h -> ChatSession::current (in k)"]
        pending = {("a.cpp", "f"), ("c.cpp", "mended")}
        waiting, stale = check.judge_pending(finds, pending)
        self.assertEqual(waiting, finds[:1], "a listed place's find waits; another counts")
        self.assertEqual(stale, [("c.cpp", "mended")], "a listed place with no find must leave the list")


if __name__ == "__main__":
    unittest.main()
