#include "velm_chat/utils/log_noise_filter.h"

#include <QString>

#include <gtest/gtest.h>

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
