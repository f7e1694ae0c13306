#include "velm_rodavuz/screens/conversations/chat_list_message_search.h"

#include "core/completer.h"
#include "tests/velm_chat/providers/provider_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace velm;
using namespace velm::app;

namespace {

using Found = std::vector<chat::Message>;
using Pending = core::Completer<Found>;

QCoro::Task<Found> whenAnswered(std::shared_ptr<Pending> pending) { co_return co_await pending->wait(); }

chat::Message message(const QString& id, const QString& chatId, const QString& sender, const QString& type,
                      std::optional<QString> content, std::optional<QString> file = std::nullopt) {
    chat::Message m;
    m.id = id;
    m.conversationId = chatId;
    m.senderId = sender;
    m.type = type;
    m.content = std::move(content);
    m.originalFilename = std::move(file);
    m.createdAt = core::DateTime::now();
    return m;
}

chat::User user(const QString& id, const QString& name) {
    chat::User u;
    u.id = id;
    u.displayName = name;
    u.username = QString();
    return u;
}

class ChatListMessageSearchTest : public test::ProviderTest {
protected:
    ChatListMessageSearchTest() {
        ChatListMessageSearch::Sources sources;
        sources.search = [this](QString text) {
            searched << text;
            pending = std::make_shared<Pending>();
            return whenAnswered(pending);
        };
        sources.user = [this](const QString& id) -> std::optional<chat::User> {
            ++userReads;
            if (id == QLatin1String("u-ben")) return user(id, "Ben");
            if (id == QLatin1String("u-opaque")) return user(id, "0123456789");
            if (id == QLatin1String("u-broken")) throw std::runtime_error("disk");
            return std::nullopt;
        };
        sources.chat = [](const QString& id) -> std::optional<chat::Chat> {
            chat::Chat c;
            c.id = id;
            if (id == QLatin1String("c-ben")) {
                c.type = QStringLiteral("direct");
                c.participantId = QStringLiteral("u-ben");
                return c;
            }
            if (id == QLatin1String("g-class")) {
                c.type = QStringLiteral("group");
                c.name = QStringLiteral("Klasse 7b");
                return c;
            }
            return std::nullopt;
        };
        search = std::make_unique<ChatListMessageSearch>(std::move(sources));
    }

    QStringList field(const char* name) const {
        QStringList out;
        for (const QVariant& r : search->results()) out << r.toMap().value(QLatin1String(name)).toString();
        return out;
    }

    QString bodyOf(int row) const {
        QString text;
        for (const QVariant& s : search->results()[row].toMap().value("segments").toList())
            text += s.toMap().value("text").toString();
        return text;
    }

    std::unique_ptr<ChatListMessageSearch> search;
    QStringList searched;
    std::shared_ptr<Pending> pending;
    int userReads = 0;
};

TEST_F(ChatListMessageSearchTest, TypingRunsOneSearchAfterAPauseAndNamesItsResults) {
    search->onSearchChanged(QStringLiteral("tri"));
    settle(300);
    search->onSearchChanged(QStringLiteral("trip"));
    settle(399);
    EXPECT_TRUE(searched.isEmpty());
    settle(1);
    EXPECT_EQ(searched, QStringList{"trip"});
    EXPECT_TRUE(search->searching());

    search->setHighlight(QStringLiteral("TRIP"));
    pending->complete(Found{message("m1", "g-class", "u-ben", "text", "School trip money"),
                            message("m2", "c-ben", "u-opaque", "text", "trip?"),
                            message("m3", "c-gone", "u-broken", "document", QString()),
                            message("m4", "c-ben", "u-ben", "document", "x", QStringLiteral("trip.pdf"))});
    EXPECT_FALSE(search->searching());
    EXPECT_EQ(field("messageId"), (QStringList{"m1", "m2", "m3", "m4"}));
    EXPECT_EQ(field("senderName"), (QStringList{"Ben", "", "", "Ben"})) << "no usable name: a placeholder";
    EXPECT_EQ(field("chatName"), (QStringList{"Klasse 7b", "Ben", "Chat", "Ben"}));
    const QVariantMap first = search->results()[0].toMap();
    const QVariantList segments = first.value("segments").toList();
    ASSERT_EQ(segments.size(), 3);
    EXPECT_EQ(segments[1].toMap().value("text"), QStringLiteral("trip"));
    EXPECT_TRUE(segments[1].toMap().value("hit").toBool());
    EXPECT_EQ(bodyOf(2), QStringLiteral("Document")) << "no file name, no text";
    EXPECT_EQ(bodyOf(3), QStringLiteral("trip.pdf"));

    const auto target = search->targetAt(1);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->chatId, QStringLiteral("c-ben"));
    EXPECT_EQ(target->peerId, QStringLiteral("u-ben"));
    EXPECT_FALSE(target->isGroup);
    EXPECT_EQ(target->messageId, QStringLiteral("m2"));

    // Names are read once per id for the life of the list.
    const int reads = userReads;
    search->onSearchChanged(QStringLiteral("trip "));
    settle(400);
    pending->complete(Found{message("m5", "c-ben", "u-ben", "text", "trip")});
    EXPECT_EQ(userReads, reads);
}

TEST_F(ChatListMessageSearchTest, ALateAnswerIsDroppedAndAFailureKeepsThePreviousResults) {
    search->onSearchChanged(QStringLiteral("trip"));
    settle(400);
    pending->complete(Found{message("m1", "c-ben", "u-ben", "text", "trip")});
    ASSERT_EQ(search->results().size(), 1);

    search->onSearchChanged(QStringLiteral("tripp"));
    settle(400);
    pending->fail(std::make_exception_ptr(std::runtime_error("database is locked")));
    EXPECT_FALSE(search->searching());
    EXPECT_EQ(field("messageId"), QStringList{"m1"});
    EXPECT_TRUE(logs.contains(QStringLiteral("Global message search failed: database is locked")));

    // Cleared while the search runs: the answer never shows.
    search->onSearchChanged(QStringLiteral("zoo"));
    settle(400);
    search->reset();
    pending->complete(Found{message("m9", "c-ben", "u-ben", "text", "zoo")});
    EXPECT_TRUE(search->results().isEmpty());
    EXPECT_FALSE(search->searching());
}

TEST_F(ChatListMessageSearchTest, TheFilterKeepsResultsOfUnknownConversations) {
    search->onSearchChanged(QStringLiteral("a"));
    settle(400);
    pending->complete(Found{message("m1", "g-class", "u-ben", "text", "a"), message("m2", "c-ben", "u-ben", "text", "a"),
                            message("m3", "c-gone", "u-ben", "text", "a")});
    struct Case {
        ConversationFilter filter;
        QStringList ids;
    };
    for (const Case& c : std::vector<Case>{{ConversationFilter::groups, {"m1", "m3"}},
                                           {ConversationFilter::direct, {"m2", "m3"}},
                                           {ConversationFilter::all, {"m1", "m2", "m3"}}}) {
        search->setFilter(c.filter);
        EXPECT_EQ(field("messageId"), c.ids);
    }
}

}  // namespace
