#include "velm_chat/utils/log_noise_filter.h"

#include <QString>

#include <gtest/gtest.h>

#include <random>
#include <vector>

using velm::chat::LogNoiseFilter;

namespace {

// The shortest and longest phrases, ASCII and wide first units, and neighbours that share
// a prefix.
const std::vector<QString> kSamples = {
    QStringLiteral("Found "),
    QStringLiteral("PART 1:"),
    QStringLiteral("PART 1 Complete"),
    QStringLiteral("REFRESH:"),
    QStringLiteral("reconcile"),
    QStringLiteral("Error checking parent status from Supabase"),
    QStringLiteral("CALL: callkit event actionCallCallback"),
    QStringLiteral("🚀 Starting"),
    QStringLiteral("🌐 NETWORK"),
    QStringLiteral("✅ One-time repair"),
};

// Filler of `n` units that holds no phrase: plain letters, or wide characters and pairs.
QString filler(int n, bool wide) {
    const QString unit = wide ? QStringLiteral("é😀") : QStringLiteral("xy");
    QString out;
    while (out.size() < n) out += unit;
    out.truncate(n);
    return out;
}

}  // namespace

// The scan moves on by several units at a time; a phrase must be found at every offset,
// at the very start and end of a text and between any fillers.
TEST(LogNoiseFilterTest, FindsAPhraseAtEveryOffset) {
    for (const QString& phrase : kSamples) {
        for (bool wide : {false, true}) {
            for (int before = 0; before <= 13; ++before) {
                for (int after : {0, 1, 5}) {
                    const QString text = filler(before, wide) + phrase + filler(after, !wide);
                    EXPECT_TRUE(LogNoiseFilter::containsPhrase(text))
                        << phrase.toStdString() << " before " << before << " after " << after << " wide " << wide;
                }
            }
        }
    }
}

TEST(LogNoiseFilterTest, NearMissesAndShortTextsAreKept) {
    std::vector<QString> kept = {
        QString(), QStringLiteral("x"), QStringLiteral("Found"), QStringLiteral("found 3 chats"),
        QStringLiteral("PART 3:"), QStringLiteral("REFRESH"), QStringLiteral("🚀 launched"),
        QStringLiteral("🌐 elsewhere"), QStringLiteral("CALL: callkit event actionCallAccept"),
        QStringLiteral("a received message of ordinary length, with a few words in it"),
    };
    // Every sample cut short at the end of a text, or with its last unit changed.
    for (const QString& phrase : kSamples) {
        for (int before : {0, 3, 7}) {
            kept.push_back(filler(before, false) + phrase.chopped(1));
            kept.push_back(filler(before, true) + phrase.chopped(1) + QLatin1Char('#'));
        }
    }
    for (const QString& text : kept) EXPECT_FALSE(LogNoiseFilter::containsPhrase(text)) << text.toStdString();
}

// The scan skips most positions by the three units at the end of its window; whatever the
// text, it must agree with looking for every phrase at every position. Texts are pieced
// from the phrases and their fragments (so windows land on their triples), words,
// wide characters and surrogate pairs.
TEST(LogNoiseFilterTest, AgreesWithAPlainSearchOnMixedTexts) {
    std::vector<QString> pieces = {QStringLiteral(" "), QStringLiteral("x"), QStringLiteral("é"),
                                   QStringLiteral("😀"), QStringLiteral("🚀"), QStringLiteral(": "),
                                   QStringLiteral("message "), QStringLiteral("3f2a-"), QStringLiteral("✅")};
    for (const char16_t* p : LogNoiseFilter::phrases()) {
        const QString phrase = QString::fromUtf16(p);
        pieces.push_back(phrase.left(phrase.size() / 2));
        pieces.push_back(phrase.mid(phrase.size() / 2));
        pieces.push_back(phrase.chopped(1));
        pieces.push_back(phrase);
    }
    auto plainSearch = [](const QString& text) {
        for (const char16_t* p : LogNoiseFilter::phrases()) {
            if (text.contains(QStringView(p))) return true;
        }
        return false;
    };
    std::mt19937 random(7);
    int found = 0;
    for (int round = 0; round < 4000; ++round) {
        QString text;
        const int count = int(random() % 6);
        for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
        const bool expected = plainSearch(text);
        found += expected ? 1 : 0;
        ASSERT_EQ(LogNoiseFilter::containsPhrase(text), expected) << text.toStdString();
    }
    // Both outcomes are well represented, so the agreement says something.
    EXPECT_GT(found, 400);
    EXPECT_LT(found, 3600);
}
