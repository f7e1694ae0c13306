// vCard files other programs share: the first card's name and phone numbers, whatever
// version and line form they come in, and nothing from what is no card.
#include "velm_chat/utils/vcard_reader.h"

#include <gtest/gtest.h>

namespace velm::chat::vcard_reader {
namespace {

using Contact = std::optional<VCardContact>;

TEST(VCardReader, ReadsTheFirstCardsNameAndPhones) {
    struct Case {
        const char* what;
        QByteArray bytes;
        Contact expected;
    };
    const Case cases[] = {
        {"3.0 with CRLF", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada Lovelace\r\nN:Lovelace;Ada;;;\r\n"
                          "TEL;TYPE=CELL:+44 20 7946 0000\r\nTEL;TYPE=HOME:020 7946 0001\r\nEND:VCARD\r\n",
         VCardContact{"Ada Lovelace", {"+44 20 7946 0000", "020 7946 0001"}}},
        {"4.0 tel URI, grouped", "begin:vcard\nversion:4.0\nfn:Bea\nitem1.TEL;VALUE=uri:tel:+49-30-1234\nend:vcard\n",
         VCardContact{"Bea", {"+49-30-1234"}}},
        {"no FN: the parts of N", "BEGIN:VCARD\nN:Curie;Marie;Salomea;Dr.;\nEND:VCARD",
         VCardContact{"Dr. Marie Salomea Curie", {}}},
        {"folded and escaped", "BEGIN:VCARD\r\nFN:Smith\\, John\r\n  Jr.\\nII\r\nTEL:1\r\n 23\r\nEND:VCARD",
         VCardContact{"Smith, John Jr. II", {"123"}}},
        {"2.1 quoted-printable, UTF-8",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen=20M=\r\n=C3=BCller\r\n"
         "TEL;CELL:555\r\nEND:VCARD",
         VCardContact{QString::fromUtf8("Jürgen Müller"), {"555"}}},
        {"only the first card", "BEGIN:VCARD\nFN:One\nTEL:1\nEND:VCARD\nBEGIN:VCARD\nFN:Two\nTEL:2\nEND:VCARD",
         VCardContact{"One", {"1"}}},
        {"empty phones dropped", "BEGIN:VCARD\nFN:Ed\nTEL:\nTEL:  \nTEL:7\nEND:VCARD", VCardContact{"Ed", {"7"}}},
        {"phone only", "BEGIN:VCARD\nTEL:+1 555\nEND:VCARD", VCardContact{"", {"+1 555"}}},
        {"quoted colon in a parameter", "BEGIN:VCARD\nFN;X-A=\"a:b\":Quoted\nEND:VCARD", VCardContact{"Quoted", {}}},
        {"no card", "FN:Loose\nTEL:1\n", std::nullopt},
        {"empty card", "BEGIN:VCARD\nVERSION:3.0\nEND:VCARD", std::nullopt},
        {"not text", QByteArray("\x89PNG\r\n\x1a\n", 8), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        const Contact got = read(c.bytes);
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (got && c.expected) {
            EXPECT_EQ(got->name, c.expected->name) << c.what;
            EXPECT_EQ(got->phones, c.expected->phones) << c.what;
        }
    }
}

TEST(VCardReader, WhatItTakesIsBounded) {
    QByteArray card = "BEGIN:VCARD\nFN:" + QByteArray(kMaxNameChars + 50, 'n') + "\n";
    for (int i = 0; i < kMaxPhones + 5; ++i) card += "TEL:" + QByteArray::number(i) + "\n";
    card += "TEL:" + QByteArray(kMaxPhoneChars + 10, '9') + "\nEND:VCARD\n";
    const Contact got = read(card);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name.size(), kMaxNameChars);
    ASSERT_EQ(got->phones.size(), kMaxPhones);
    EXPECT_EQ(got->phones.back(), QString::number(kMaxPhones - 1));

    // A cut never leaves half of a character outside the basic plane.
    const QByteArray emoji = "BEGIN:VCARD\nFN:" + QByteArray(kMaxNameChars - 1, 'a') + "\xF0\x9F\x99\x82\nEND:VCARD";
    EXPECT_EQ(read(emoji)->name, QString(kMaxNameChars - 1, QLatin1Char('a')));

    EXPECT_FALSE(read("BEGIN:VCARD\nFN:Big\n" + QByteArray(kMaxBytes, ' ') + "\nEND:VCARD"));
}

}  // namespace
}  // namespace velm::chat::vcard_reader
