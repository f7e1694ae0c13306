#pragma once

#include <QString>

#include <vector>

namespace velm::chat {

// One stretch of a text as a highlighted view draws it.
struct HighlightSegment {
    QString text;
    bool highlighted = false;  // a search hit: orange at 50 % behind it, never enlarged
    bool emoji = false;        // an emoji drawn at the enlarged size
    bool operator==(const HighlightSegment&) const = default;
};

// The text cut into stretches around the hits of a search term (taken literally, letter
// case ignored, left to right, not overlapping); with emojiBoost the stretches outside the
// hits are cut again at every emoji.
class SearchHighlightHelper {
public:
    static std::vector<HighlightSegment> buildHighlightedSegments(const QString& text, const QString& term,
                                                                  bool emojiBoost = false);
    // Enlarged emoji is always drawn at this size.
    static constexpr int kEmojiFontSize = 24;

private:
    static void appendWithEmojiBoost(std::vector<HighlightSegment>& out, const QString& text);
};

}  // namespace velm::chat
