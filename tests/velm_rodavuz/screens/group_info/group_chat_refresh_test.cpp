#include "velm_rodavuz/screens/group_info/group_chat_refresh.h"

#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/providers/paginated_messages_provider.h"

#include <gtest/gtest.h>

using namespace velm;
using test::kChat1;
using test::kChat2;
using test::testId;

namespace {

class GroupChatRefreshTest : public test::ProviderTest {
protected:
    void fill(int count) {
        db().transaction([&] {
            for (int n = 1; n <= count; ++n) {
                auto m = test::ChatDbFixture::message(n);
                m.createdAt = core::DateTime::utc(2025, 3, 1, 9, 0, 0).addSeconds(n);
                db().insert(m);
            }
        });
    }
    QStringList loadedIds() const {
        QStringList ids;
        for (const chat::Message& m : *list.value()->state().messages) ids << m.id;
        return ids;
    }
    core::Subscription<core::NotifierElement<chat::PaginatedMessagesNotifier>> list;
};

// Deleting from the group's media tabs: the open conversation drops the deleted rows and
// goes back to its first page, as a fresh opening would show it.
TEST_F(GroupChatRefreshTest, TheOpenConversationReloadsFromItsFirstPage) {
    fill(70);
    list = scope.listen(chat::paginatedMessagesProvider(kChat1));
    settle();
    const auto notifier = list.value();
    for (int i = 0; i < 5 && notifier->state().messages->size() < 70; ++i) {
        test::runTask(notifier->loadMore(), &clock.clock);
        settle();
    }
    ASSERT_EQ(loadedIds().size(), 70) << "an older page was read";

    // Rows removed behind the list's back, as the tabs' deletion does.
    db().execute(QStringLiteral("DELETE FROM messages WHERE id IN (?, ?)"), {testId('m', 70), testId('m', 3)});
    app::notifyChatListMessagesChanged(scope, kChat1);
    settle();
    const QStringList ids = loadedIds();
    EXPECT_EQ(ids.size(), chat::PaginatedMessagesNotifier::kPageSize) << "the first page only";
    EXPECT_EQ(ids.value(0), testId('m', 69));
    EXPECT_FALSE(ids.contains(testId('m', 70)));

    // A conversation nobody has open is not built for it; no id does nothing.
    app::notifyChatListMessagesChanged(scope, kChat2);
    app::notifyChatListMessagesChanged(scope, QString());
    settle();
    EXPECT_FALSE(scope.contains(chat::paginatedMessagesProvider(kChat2)));
    list.reset();
}

}  // namespace
