#include "velm_chat/crypto/derivation_labels.h"
#include "velm_chat/crypto/hkdf.h"

#include <gtest/gtest.h>

using namespace velm::chat::crypto;

// Devices derive each other's keys from these labels: a changed byte breaks every wrap,
// file and link made before, so both the texts and what they derive are pinned.
TEST(DerivationLabels, AreFixedForever) {
    const QByteArray ikm(32, '\x42');
    struct Case {
        const char* label;
        const char* text;
        int length;
        const char* derivedHex;  // HKDF-SHA256(ikm, salt = wrap salt, info = label), 32 bytes
    };
    const Case cases[] = {
        {labels::kGroupWrapSalt, "velm-group-wrap-v1", 18,
         "60cbedfe439b87b0b9c57027c84493843e5d95bfb32b83c8401495275e2dd7cb"},
        {labels::kGroupPairwiseWrapPrefix, "velm-group-pairwise-v1|", 23,
         "da0426d47d3373c342279b8c969bbc55d338dc3f560eda9cad94702fc0e17b1a"},
        {labels::kGroupSelfWrapPrefix, "velm-group-self-wrap-key-v1|", 28,
         "1c527e22baefb8b430b99db08e5f039b1d0cac5ae80b1cbd9e5877bbc6e394b3"},
        {labels::kMediaFileKeyLabel, "velm-media-file-kdf1", 20,
         "bca6d610a414e6bec63087e15c8bfa0652d7ddd3b3d813c2184fdd9a8ab8bdce"},
        {labels::kLinkingDerivationLabel, "velm device provisioning v1", 27,
         "628ec4598f552cc1a27584a0b32de0927925769e8dfe8cda279cdeb97f44bab9"},
        {labels::kLinkingConfirmationLabel, "velm-sas-v1", 11,
         "a210666a055e13274986d10344ef409c0251c2c4978d67f8701276b37d8d0e77"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(c.label, c.text);
        EXPECT_EQ(int(qstrlen(c.label)), c.length);
        const QByteArray derived =
            hkdfSha256Bytes(ikm, QByteArrayView(labels::kGroupWrapSalt), QByteArrayView(c.label)).view().toByteArray();
        EXPECT_EQ(derived.toHex(), QByteArray(c.derivedHex));
    }
}
