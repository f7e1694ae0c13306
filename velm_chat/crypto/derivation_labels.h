#pragma once

// The fixed ASCII labels of every key derivation. Devices derive each other's keys with
// them, so a changed byte makes every existing wrap, file and link unreadable: they are
// pinned by golden-vector tests.
namespace velm::chat::crypto::labels {

// HKDF salt of every group wrap key.
inline constexpr char kGroupWrapSalt[] = "velm-group-wrap-v1";
// HKDF info prefix of a pairwise wrap key, followed by the conversation id.
inline constexpr char kGroupPairwiseWrapPrefix[] = "velm-group-pairwise-v1|";
// HKDF info prefix of a self-wrap key, followed by the conversation id (and "|" epoch).
inline constexpr char kGroupSelfWrapPrefix[] = "velm-group-self-wrap-key-v1|";
// HKDF info label of an encrypted media file's key, followed by the header bytes.
inline constexpr char kMediaFileKeyLabel[] = "velm-media-file-kdf1";
// HKDF info of the one-time key of a device-linking run.
inline constexpr char kLinkingDerivationLabel[] = "velm device provisioning v1";
// Prefix of the hash behind the 6-digit confirmation number of a link.
inline constexpr char kLinkingConfirmationLabel[] = "velm-sas-v1";

static_assert(sizeof(kGroupWrapSalt) - 1 == 18);
static_assert(sizeof(kGroupPairwiseWrapPrefix) - 1 == 23);
static_assert(sizeof(kGroupSelfWrapPrefix) - 1 == 28);
static_assert(sizeof(kMediaFileKeyLabel) - 1 == 20);
static_assert(sizeof(kLinkingDerivationLabel) - 1 == 27);
static_assert(sizeof(kLinkingConfirmationLabel) - 1 == 11);

}  // namespace velm::chat::crypto::labels
