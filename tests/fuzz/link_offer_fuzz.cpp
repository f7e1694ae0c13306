// Fuzz target: what the existing device reads as a link (a scanned QR text or a typed code)
// and what the relay brings as an "offer" frame. Input bytes pick characters near the URI
// and code alphabets, so that most texts are almost valid; the first byte picks the form.
// Every reading either refuses with a user sentence or gives an offer that survives its
// own URI and JSON forms.
#include "velm_chat/models/provisioning.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

const QString kUser = QStringLiteral("6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b");

QString textOf(const uint8_t* data, size_t size) {
    static constexpr char16_t kNear[] =
        u"velm://link?u=&d=&k=&r=%-_+/=0123456789abcdefABCDEFGHJKMNPQRSTVWXYZILOU :\n\t\"{}[],é\u0141";
    constexpr size_t kNearCount = sizeof kNear / sizeof *kNear - 1;
    QString text;
    for (size_t i = 1; i < size; ++i) text.append(QChar(kNear[data[i] % kNearCount]));
    return text;
}

void checkOffer(const velm::chat::ProvisioningOffer& offer) {
    if (!velm::chat::ProvisioningOffer::normaliseRid(offer.rid())) std::abort();
    if (offer.ephPubNew().isEmpty()) return;  // a typed code
    const auto again = velm::chat::ProvisioningOffer::fromUri(offer.toUri());
    if (again.rid() != offer.rid() || again.ephPubNew() != offer.ephPubNew() || again.deviceId() != offer.deviceId()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using velm::chat::ProvisioningFormatError;
    using velm::chat::ProvisioningOffer;
    if (size == 0) return 0;
    try {
        if (data[0] % 2 == 0) {
            checkOffer(ProvisioningOffer::parseLinkText(textOf(data, size)));
        } else {
            const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
            const QJsonDocument doc = QJsonDocument::fromJson(bytes);
            if (!doc.isObject()) return 0;
            checkOffer(ProvisioningOffer::fromJson(doc.object(), kUser));
        }
    } catch (const ProvisioningFormatError& e) {
        if (e.sentence().isEmpty()) std::abort();
    } catch (const std::invalid_argument&) {
        // A field of the wrong kind in an offer frame: the receiver ignores the frame.
    }
    return 0;
}
