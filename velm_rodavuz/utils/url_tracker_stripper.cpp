#include "velm_rodavuz/utils/url_tracker_stripper.h"

#include <QByteArray>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace velm::app {

namespace {

const char* const kTrackers[] = {
    "utm_source", "utm_medium", "utm_campaign", "utm_term", "utm_content", "utm_id", "utm_cid", "fbclid",
    "fb_action_ids", "fb_action_types", "fb_ref", "fb_source", "gclid", "gclsrc", "dclid", "gbraid", "wbraid",
    "s_kwcid", "msclkid", "sr_share", "srsltid", "trk", "trkInfo", "trkCampaign", "li_fat_id", "twclid",
    "tw_source", "tw_campaign", "rdt_cid", "tt_medium", "tt_content", "tt_campaign", "igshid", "igsh", "epik",
    "mc_cid", "mc_eid", "sc_campaign", "sc_channel", "sc_content", "sc_medium", "sc_outcome", "sc_geo",
    "sc_country", "ysm_rid", "_hsqt", "hsctatracking", "hsa_acc", "hsa_cam", "hsa_ad", "hsa_src", "hsa_ver",
    "ss_email_id", "ss_campaign_id", "_openstat", "yclid", "zanpid", "zanpx", "irclickid", "irpid",
    "pk_campaign", "pk_kwd", "pk_content", "si", "spm", "ref", "ref_src", "ref_url", "source", "_ga", "_gl",
    "_hsenc", "_hsmi", "oly_anon_id", "oly_enc_id", "mkt_tok", "vero_id", "mc_track",
};

const QSet<QString>& trackerNames() {
    static const QSet<QString> names = [] {
        QSet<QString> out;
        for (const char* name : kTrackers) out.insert(QString::fromLatin1(name).toLower());
        return out;
    }();
    return names;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Form data: "+" is a space, percent escapes are UTF-8 bytes; none for a broken escape or
// bytes that are not UTF-8.
std::optional<QString> formDecode(const QString& part) {
    QByteArray bytes = part.toUtf8();
    bytes.replace('+', ' ');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '%') continue;
        if (i + 2 >= bytes.size() || !isHex(bytes[i + 1]) || !isHex(bytes[i + 2])) return std::nullopt;
    }
    const QByteArray raw = QByteArray::fromPercentEncoding(bytes);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(raw);
    if (utf8.hasError()) return std::nullopt;
    return text;
}

QString formEncode(const QString& text) {
    static const QByteArray kept = QByteArrayLiteral("-_.!~*'()");
    QString out;
    for (const char byte : text.toUtf8()) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kept.contains(char(c))) {
            out += QLatin1Char(char(c));
        } else if (c == ' ') {
            out += QLatin1Char('+');
        } else {
            out += QStringLiteral("%%1").arg(uint(c), 2, 16, QLatin1Char('0')).toUpper();
        }
    }
    return out;
}

using Parameters = std::vector<std::pair<QString, QString>>;

// Split at "&" and each part at its first "="; a repeated name keeps its first place and
// its last value. None when a part does not decode.
std::optional<Parameters> parameters(const QString& query) {
    Parameters out;
    for (const QString& part : query.split(QLatin1Char('&'))) {
        if (part.isEmpty() || part.startsWith(QLatin1Char('='))) continue;
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        const std::optional<QString> name = formDecode(eq < 0 ? part : part.left(eq));
        const std::optional<QString> value = eq < 0 ? std::optional<QString>(QString()) : formDecode(part.mid(eq + 1));
        if (!name || !value) return std::nullopt;
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == *name; });
        if (same != out.end()) same->second = *value;
        else out.emplace_back(*name, *value);
    }
    return out;
}

}  // namespace

TrackerCheckResult checkAndStripTrackers(const QString& text) {
    const TrackerCheckResult unchanged{text, text, false};
    QString link = text.trimmed();
    if (!link.startsWith(QLatin1String("http://")) && !link.startsWith(QLatin1String("https://")))
        link.prepend(QStringLiteral("https://"));
    const QUrl url(link, QUrl::TolerantMode);
    if (!url.isValid() || !url.hasQuery()) return unchanged;
    const std::optional<Parameters> params = parameters(url.query(QUrl::FullyEncoded));
    if (!params || params->empty()) return unchanged;
    QStringList kept;
    bool found = false;
    for (const auto& [name, value] : *params) {
        if (trackerNames().contains(name.toLower())) {
            found = true;
            continue;
        }
        kept << (value.isEmpty() ? formEncode(name) : formEncode(name) + QLatin1Char('=') + formEncode(value));
    }
    if (!found) return unchanged;
    QString rebuilt = url.scheme() + QStringLiteral("://") + url.authority(QUrl::FullyEncoded) +
                      url.path(QUrl::FullyEncoded) + QLatin1Char('?') + kept.join(QLatin1Char('&'));
    if (url.hasFragment()) rebuilt += QLatin1Char('#') + url.fragment(QUrl::FullyEncoded);
    return {text, rebuilt, true};
}

namespace {

const QRegularExpression& linkPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("(https?:\\/\\/[^\\s]+)|(www\\.[^\\s]+)|([a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]\\.(?:com|org|net|edu|"
                       "gov|io|co|uk|us|app|dev|info|biz|me|tv|cc|ai|tech|site|online|store|shop|blog|news|media|"
                       "digital|cloud|space|world|design|art|video|music|games|play|health|finance|education|"
                       "science|software|code|web|social|chat|link)(?:\\/[^\\s]*)?)"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

}  // namespace

QStringList extractUrlsFromText(const QString& text) {
    QStringList out;
    if (text.isEmpty()) return out;
    for (auto it = linkPattern().globalMatch(text); it.hasNext();) out << it.next().captured(0);
    return out;
}

// Each link is replaced where it was found, last one first, so a cleaned link never
// touches another link that merely begins with the same text.
QString processTextLinksForTrackers(const QString& text) {
    QString out = text;
    if (text.isEmpty()) return out;
    std::vector<QRegularExpressionMatch> matches;
    for (auto it = linkPattern().globalMatch(text); it.hasNext();) matches.push_back(it.next());
    QHash<QString, TrackerCheckResult> checked;
    for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
        const QString link = match->captured(0);
        auto found = checked.find(link);
        if (found == checked.end()) found = checked.insert(link, checkAndStripTrackers(link));
        if (found->hadTrackers) out.replace(match->capturedStart(0), match->capturedLength(0), found->cleaned);
    }
    return out;
}

const TrackerGroups& getTrackingParamsGroupedForDisplay() {
    static const TrackerGroups groups{
        {QStringLiteral("UTM / Analytics"),
         {"utm_source", "utm_medium", "utm_campaign", "utm_term", "utm_content", "utm_id", "utm_cid"}},
        {QStringLiteral("Google"), {"gclid", "gclsrc", "dclid", "gbraid", "wbraid", "s_kwcid"}},
        {QStringLiteral("Facebook / Meta"), {"fbclid", "fb_action_ids", "fb_action_types", "fb_ref", "fb_source"}},
        {QStringLiteral("Microsoft / Bing"), {"msclkid", "sr_share", "srsltid"}},
        {QStringLiteral("LinkedIn"), {"trk", "trkInfo", "trkCampaign", "li_fat_id"}},
        {QStringLiteral("Twitter / X"), {"twclid", "tw_source", "tw_campaign"}},
        {QStringLiteral("Reddit"), {"rdt_cid"}},
        {QStringLiteral("TikTok"), {"tt_medium", "tt_content", "tt_campaign"}},
        {QStringLiteral("Instagram"), {"igshid", "igsh"}},
        {QStringLiteral("Pinterest"), {"epik"}},
        {QStringLiteral("Snapchat"),
         {"sc_campaign", "sc_channel", "sc_content", "sc_medium", "sc_outcome", "sc_geo", "sc_country"}},
        {QStringLiteral("Yahoo"), {"ysm_rid"}},
        {QStringLiteral("HubSpot"), {"_hsqt", "hsa_acc", "hsa_cam", "hsa_ad", "hsa_src", "hsa_ver"}},
        {QStringLiteral("Sendinblue"), {"ss_email_id", "ss_campaign_id"}},
        {QStringLiteral("Yandex"), {"_openstat", "yclid"}},
        {QStringLiteral("Affiliate / Marketing"),
         {"zanpid", "irclickid", "irpid", "pk_campaign", "pk_kwd", "pk_content", "mc_cid", "mc_eid", "mkt_tok",
          "vero_id", "oly_anon_id", "oly_enc_id"}},
        {QStringLiteral("YouTube"), {"si"}},
        {QStringLiteral("Alibaba / AliExpress"), {"spm"}},
        {QStringLiteral("Generic"), {"ref", "ref_src", "ref_url", "source", "_ga", "_gl", "_hsenc", "_hsmi", "mc_track"}},
    };
    return groups;
}

}  // namespace velm::app
