#include "velm_rodavuz/screens/chat/composer/mention_text_editing_controller.h"

#include <gtest/gtest.h>

using namespace velm::app;

namespace {
std::optional<QString> names(const QString& id) {
    if (id == "u1") return QString("Ann");
    return std::nullopt;
}
}  // namespace

TEST(DetectMentionQuery, FindsTheTokenUnderTheCaret) {
    struct Case { QString text; int caret; std::optional<MentionQuery> query; };
    const Case cases[] = {
        {"hello @An", 9, MentionQuery{6, 9, "an"}},
        {"@", 1, MentionQuery{0, 1, ""}},
        {"mail@host", 9, std::nullopt},
        {"a@", 2, std::nullopt},
        {"@ann bo", 7, std::nullopt},       // white space ends the token
        {"x @[u1]", 7, std::nullopt},        // markup is no query
        {"hi\n@b", 5, MentionQuery{3, 5, "b"}},
        {"hi @b", 6, std::nullopt},          // caret past the end
        {"hi @b", -1, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(detectMentionQuery(c.text, c.caret), c.query) << c.text.toStdString();
}

TEST(MentionTextEditingController, InsertedMentionsTravelAsMarkup) {
    MentionTextEditingController c;
    c.setText("hi @an");
    c.insertMention(3, 6, "Ann", "u1");
    EXPECT_EQ(c.text(), "hi @Ann ");
    EXPECT_EQ(c.selectionStart(), 8);
    EXPECT_EQ(c.mentions(), QList<ComposerMention>({{3, 7, "u1", "@Ann"}}));
    EXPECT_EQ(c.wireText(), "hi @[u1] ");

    // Everyone at the start moves the mention after it and keeps it.
    c.insertMention(0, 0, "everyone", "all");
    EXPECT_EQ(c.text(), "@everyone hi @Ann ");
    EXPECT_EQ(c.wireText(), "@[all] hi @[u1] ");

    // Typing after a mention keeps it; typing inside one turns it into plain text.
    c.setText(c.text() + "ok");
    EXPECT_EQ(c.wireText(), "@[all] hi @[u1] ok");
    c.setText("@everyone hi @Xnn ok");
    EXPECT_EQ(c.wireText(), "@[all] hi @Xnn ok");
    // Typing before a mention shifts it: it becomes plain text too.
    c.setText("x@everyone hi @Xnn ok");
    EXPECT_EQ(c.wireText(), "x@everyone hi @Xnn ok");

    c.clear();
    EXPECT_TRUE(c.mentions().isEmpty());
    EXPECT_EQ(c.wireText(), "");
}

TEST(MentionTextEditingController, LoadsWireTextWithCurrentNames) {
    MentionTextEditingController c;
    c.setFromWireText("see @[all] and @[u9], @[u1] 😀", names);
    EXPECT_EQ(c.text(), QString::fromUtf8("see @everyone and @member, @Ann 😀"));
    EXPECT_EQ(c.mentions().size(), 3);
    EXPECT_EQ(c.wireText(), QString::fromUtf8("see @[all] and @[u9], @[u1] 😀"));
    EXPECT_EQ(c.selectionStart(), c.text().size());
    // The wire length of an edit counts only the mentions that survive it.
    EXPECT_EQ(c.wireLengthFor(c.text() + "!"), c.wireText().size() + 1);
    EXPECT_EQ(c.wireLengthFor("plain"), 5);
}
