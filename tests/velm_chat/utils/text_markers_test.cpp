/*
 * Checks two small text rules: the prefix that marks announcement previews, and the test for
 * whether a text contains a web address. Both work on the text alone, so each case is an input
 * with its expected result.
 */
#include "velm_chat/utils/announcement_preview.h"
#include "velm_chat/utils/url_detection.h"

#include <gtest/gtest.h>

using namespace velm::chat;

namespace {
const QString kPrefix = QString::fromUtf8("\xF0\x9F\x93\xA3 ");
}

TEST(AnnouncementPreview, PrefixIsAddedOnceForAnnouncements) {
    struct Case { QString text; bool announcement; QString expected; };
    const Case cases[] = {
        {"Exam moved", true, kPrefix + "Exam moved"},
        {"Exam moved", false, "Exam moved"},
        {kPrefix + "Exam moved", true, kPrefix + "Exam moved"},
        // The emoji without its blank is not the prefix.
        {QString::fromUtf8("\xF0\x9F\x93\xA3") + "x", true, kPrefix + QString::fromUtf8("\xF0\x9F\x93\xA3") + "x"},
        {"", true, kPrefix},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(announcement_preview::applyAnnouncementPreviewPrefix(c.text, c.announcement), c.expected);
        EXPECT_TRUE(announcement_preview::hasAnnouncementPreviewPrefix(c.expected) == c.expected.startsWith(kPrefix));
    }
    // The prefix counts only at the very start; one blank before it is enough to miss.
    EXPECT_FALSE(announcement_preview::hasAnnouncementPreviewPrefix(" " + kPrefix));
}

TEST(UrlDetection, FindsSchemesAndWwwInAnyCase) {
    struct Case { QString text; bool expected; };
    const Case cases[] = {
        {"see https://example.org/a", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"Http://x", true},
        {"WWW.Example.org", true},
        {"visit www.x", true},
        {"example.org", false},
        {"mail me at a@b.com", false},
        {"https://", false},
        {"https:// example", false},
        {"www.", false},
        {"www. x", false},
        {"ftp://host", false},
        {"wwwx.org", false},
        {"", false},
        // White space beyond ASCII ends the address too.
        {QString("www.") + QChar(0x00A0), false},
        {QString("https://") + QChar(0x3000), false},
        {QString("www.") + QChar(0xFEFF), false},
        // Only ASCII letters count as the other case of a scheme letter.
        {QString("http") + QChar(0x017F) + "://x", false},
        {"xhttp://y", true},
    };
    for (const auto& c : cases) EXPECT_EQ(url_detection::containsUrl(c.text), c.expected) << c.text.toStdString();
}
