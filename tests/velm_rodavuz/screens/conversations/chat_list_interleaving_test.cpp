// The list's block, with each scope and each thing done to the chat after it, stopped at its
// server call while A signs out and B, who shares the chat, signs in: through the list's own
// actions (the block service and the chat management of its scope), B's rows, files and
// server rows stay as they were.
#include "tests/velm_chat/services/messaging/account_interleaving_fixture.h"

#include "core/async.h"
#include "velm_rodavuz/screens/chat/block_user_dialog.h"
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace account_interleaving {

namespace {

// Ends when the list's block, asked and answered, has ended.
QCoro::Task<> blockEnded(app::ChatListScreenState* state, const bool* answered) {
    do {
        co_await core::sleep(25);
    } while (!*answered || state->isBlocking());
}

}  // namespace

class ChatListInterleaving : public AccountInterleaving {
protected:
    ~ChatListInterleaving() override { list.reset(); }

    // A's list with its default actions, the options sheet of the chat with B open.
    app::ChatListScreenState& openList() {
        list.reset();
        // The row of a person the list knows by name is one that can be acted on.
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "bob", "Bob", "system"));
        app::ChatListSources sources;
        sources.dialogs = [this] { return &dialogs; };
        sources.snackBars = [this] { return &snacks; };
        list = std::make_unique<app::ChatListScreenState>(scope, navigator, app::ChatListScreenConfig{},
                                                          std::move(sources));
        EXPECT_TRUE(runUntil([this] { return list->model().indexOf(kChat1) >= 0; })) << "the chat with B is listed";
        list->showChatOptions(list->model().indexOf(kChat1));
        return *list;
    }

    core::ProviderScope scope;
    app::Navigator navigator;
    app::DialogService dialogs{navigator};
    app::SnackBarHost snacks;
    std::unique_ptr<app::ChatListScreenState> list;
    bool answered = false;
};

TEST_F(ChatListInterleaving, ABlockFromTheListStoppedAtItsServerCallActsOnlyForTheAccountThatStartedIt) {
    struct Choice {
        const char* name;
        chat::BlockScope scope;
        int chatAction;  // 0 keeps the chat, 1 clears their messages, 2 deletes it
    };
    const Choice choices[] = {
        {"block, keep the chat", chat::BlockScope::all, 0},
        {"block, clear their messages", chat::BlockScope::all, 1},
        {"block, delete the chat", chat::BlockScope::all, 2},
        {"block messages only, clear their messages", chat::BlockScope::messagesOnly, 1},
        {"block messages only, delete the chat", chat::BlockScope::messagesOnly, 2},
        {"block calls only, clear their messages", chat::BlockScope::callsOnly, 1},
        {"block calls only, delete the chat", chat::BlockScope::callsOnly, 2},
    };
    std::vector<Flow> flows;
    for (const Choice& choice : choices) {
        flows.push_back({choice.name, [this, choice]() -> QCoro::Task<> {
                             answered = false;
                                 dialogs.setScript([this, choice](const app::DialogRequest& r) {
                                 answered = true;
                                 if (auto* d = qobject_cast<app::BlockUserDialog*>(r.content.data())) {
                                     d->scopeChoice().reset(choice.scope);
                                     d->setChatAction(choice.chatAction);
                                 }
                                 return std::optional<QString>(r.actions.last());
                             });
                             app::ChatListScreenState& state = openList();
                             state.blockFromOptions();
                             return blockEnded(&state, &answered);
                         }});
    }
    runEachStoppedAtEverySuspension(flows);
}

}  // namespace account_interleaving
}  // namespace velm::test
