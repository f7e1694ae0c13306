// The private nickname: what is stored, the revision counter and a failed save.
#include "velm_rodavuz/screens/contacts/nickname_dialog.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velm::app {
namespace {

TEST(Nickname, IsTrimmedCutAndClearedAndEverySaveBumpsTheRevision) {
    struct Case {
        QString typed;
        QString stored;
    };
    const Case cases[] = {{"  Omi  ", "Omi"},
                          {"   ", ""},
                          {"", ""},
                          {"Abcdefghijklmnopqrs t", "Abcdefghijklmnopqrs"},  // cut at 20, then trimmed
                          {"  " + QString(25, 'x'), QString(20, 'x')}};
    for (const auto& c : cases) EXPECT_EQ(normalizeNickname(c.typed), c.stored) << c.typed.toStdString();

    SnackBarHost snacks;
    QStringList stored;
    const int before = NicknameRevisionProvider::instance().value() ? NicknameRevisionProvider::instance().value()->revision : 0;
    NicknameDialogModel dialog("u1", "Anna", std::nullopt, snacks,
                               [&](const QString&, const QString& nickname) { stored << nickname; });
    EXPECT_EQ(dialog.title(), "Set nickname");
    EXPECT_EQ(dialog.text(), "") << "starts empty without a nickname";
    dialog.setText("  Omi  ");
    ASSERT_TRUE(dialog.save());
    ASSERT_TRUE(NicknameDialogModel("u1", "Anna", "Omi", snacks, [&](const QString&, const QString& n) { stored << n; })
                    .save());
    EXPECT_EQ(stored, (QStringList{"Omi", "Omi"}));
    EXPECT_EQ(NicknameRevisionProvider::instance().value()->revision, before + 2);
    EXPECT_EQ(NicknameRevisionProvider::instance().value()->userId, "u1");

    NicknameDialogModel failing("u2", "Ben", "Benny", snacks,
                                [](const QString&, const QString&) { throw std::runtime_error("NoChatSession"); });
    EXPECT_EQ(failing.title(), "Edit nickname");
    EXPECT_FALSE(failing.save());
    EXPECT_FALSE(failing.saving());
    EXPECT_EQ(snacks.text(), "Could not save nickname: NoChatSession");
    EXPECT_EQ(NicknameRevisionProvider::instance().value()->revision, before + 2) << "no revision for a failed save";
}

}  // namespace
}  // namespace velm::app
