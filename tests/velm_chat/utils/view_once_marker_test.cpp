#include "velm_chat/utils/view_once_marker.h"

#include <gtest/gtest.h>

using namespace velm::chat::view_once_marker;

namespace {
const QString M{QChar(kViewOnceMarker)};
const QString S{QChar(kForwardSeparator)};
}  // namespace

TEST(ViewOnceMarker, StripRemovesOnlyATrailingMarkerAndThenTrims) {
    struct Case { std::optional<QString> content; QString expected; };
    const Case cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"  look  " + M, "look"},
        {"  look  ", "  look  "},
        {M, ""},
        {M + "look", M + "look"},
        {"look" + M + " ", "look" + M + " "},
        {"look" + M + M, "look" + M},
    };
    for (const auto& c : cases) EXPECT_EQ(stripVelmViewOnceMarker(c.content), c.expected);
}

TEST(ViewOnceMarker, BuildersWithZeroOneOrTwoMarkers) {
    struct Case { QString content; QString added; QString forwardCaption; };
    const Case cases[] = {
        // Adding does not look for a marker already there; the forward caption ends in one.
        {" pic ", "pic" + M, "pic" + M},
        {"pic" + M, "pic" + M + M, "pic" + M},
        {"  pic " + M, "pic " + M + M, "pic" + M},
        {"pic" + M + M, "pic" + M + M + M, "pic" + M + M},
        {"", M, M},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addVelmViewOnceToContent(c.content), c.added);
        EXPECT_EQ(captionForForwardMedia(std::nullopt, c.content, true), c.forwardCaption);
        EXPECT_EQ(captionForForwardMedia(c.content, std::nullopt, true), c.forwardCaption);
    }
}

TEST(ViewOnceMarker, ForwardCaptionPrefersTheCaption) {
    struct Case { std::optional<QString> original, caption; bool viewOnce; std::optional<QString> expected; };
    const Case cases[] = {
        {"orig", "mine", false, "mine"},
        {"orig", std::nullopt, false, "orig"},
        {" orig" + M, std::nullopt, false, " orig" + M},
        {"orig", "", false, ""},
        {std::nullopt, std::nullopt, false, std::nullopt},
        {std::nullopt, std::nullopt, true, M},
        {"orig" + M, " mine ", true, "mine" + M},
    };
    for (const auto& c : cases) EXPECT_EQ(captionForForwardMedia(c.original, c.caption, c.viewOnce), c.expected);
}

TEST(ViewOnceMarker, ForwardedTextJoinsATrimmedCaption) {
    struct Case { std::optional<QString> caption; QString text; QString expected; };
    const Case cases[] = {
        {"Look", "hello", "Look" + S + "hello"},
        {"  Look \n", " hello ", "Look" + S + " hello "},
        {"   ", "hello", "hello"},
        {"", "hello", "hello"},
        {std::nullopt, "hello", "hello"},
    };
    for (const auto& c : cases) EXPECT_EQ(buildForwardedTextContent(c.caption, c.text), c.expected);
}
