#include "velm_rodavuz/services/link_preview/link_metadata_parser.h"

#include "core/clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gumbo.h>

#include <array>
#include <utility>
#include <vector>

namespace velm::app {

namespace {

enum Field { kTitle, kDescription, kImage, kUrl, kFieldCount };
enum Source { kOpenGraph, kTwitter, kJsonLd, kPlain, kSourceCount };

// The first value of each field from each source, in the page's order.
struct Found {
    std::array<std::array<std::optional<QString>, kFieldCount>, kSourceCount> values;
    void offer(Source source, Field field, QString text) {
        text = text.trimmed();
        if (text.isEmpty() || values[source][field]) return;
        if (text.size() > kLinkMetadataFieldMax) {
            qsizetype cut = kLinkMetadataFieldMax;
            if (text.at(cut - 1).isHighSurrogate()) --cut;
            text.truncate(cut);
        }
        values[source][field] = std::move(text);
    }
    std::optional<QString> first(Field field) const {
        for (const auto& source : values)
            if (source[field]) return source[field];
        return std::nullopt;
    }
};

QString attribute(const GumboElement& element, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&element.attributes, name);
    return a ? QString::fromUtf8(a->value) : QString();
}

// The text under a node, without walking deeper than its own children's text (title and
// script hold only text).
QString ownText(const GumboNode* node) {
    QString out;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_CDATA || child->type == GUMBO_NODE_WHITESPACE)
            out += QString::fromUtf8(child->v.text.text);
    }
    return out;
}

void readMeta(const GumboElement& element, bool inHead, Found& found) {
    const QString content = attribute(element, "content");
    const QString property = attribute(element, "property").toLower();
    const QString name = attribute(element, "name").toLower();
    static const std::pair<const char*, Field> kOgKeys[] = {
        {"og:title", kTitle}, {"og:description", kDescription}, {"og:image", kImage},
        {"og:image:url", kImage}, {"og:url", kUrl}};
    static const std::pair<const char*, Field> kTwitterKeys[] = {
        {"twitter:title", kTitle}, {"twitter:description", kDescription}, {"twitter:image", kImage},
        {"twitter:image:src", kImage}, {"twitter:url", kUrl}};
    for (const auto& [key, field] : kOgKeys)
        if (property == QLatin1String(key) || name == QLatin1String(key)) found.offer(kOpenGraph, field, content);
    for (const auto& [key, field] : kTwitterKeys)
        if (name == QLatin1String(key) || property == QLatin1String(key)) found.offer(kTwitter, field, content);
    if (inHead && name == u"description") found.offer(kPlain, kDescription, content);
}

QString jsonImage(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    if (value.isObject()) return value.toObject().value(QStringLiteral("url")).toString();
    if (value.isArray() && !value.toArray().isEmpty()) return jsonImage(value.toArray().first());
    return QString();
}

void readJsonLdObject(const QJsonObject& o, Found& found) {
    const QJsonValue headline = o.value(QStringLiteral("headline"));
    found.offer(kJsonLd, kTitle, headline.isString() ? headline.toString() : o.value(QStringLiteral("name")).toString());
    found.offer(kJsonLd, kDescription, o.value(QStringLiteral("description")).toString());
    found.offer(kJsonLd, kImage, jsonImage(o.value(QStringLiteral("image"))));
    found.offer(kJsonLd, kUrl, o.value(QStringLiteral("url")).toString());
}

// A JSON-LD block: one object, a list of them, or an object whose "@graph" lists them.
void readJsonLd(const QString& text, Found& found) {
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    QJsonArray items;
    if (doc.isArray()) items = doc.array();
    if (doc.isObject()) {
        items.append(doc.object());
        const QJsonValue graph = doc.object().value(QStringLiteral("@graph"));
        if (graph.isArray())
            for (const QJsonValue& v : graph.toArray()) items.append(v);
    }
    for (const QJsonValue& item : items)
        if (item.isObject()) readJsonLdObject(item.toObject(), found);
}

enum class Section { none, head, body };

bool pastDeadline(qint64 deadlineMs) { return deadlineMs > 0 && core::clock().monotonicMs() > deadlineMs; }

// The whole tree, walked with a stack of its own: a hostile page may nest deeper than any
// call stack. False when the deadline passed first.
bool walk(const GumboNode* root, Found& found, qint64 deadlineMs) {
    std::vector<std::pair<const GumboNode*, Section>> stack{{root, Section::none}};
    int steps = 0;
    while (!stack.empty()) {
        if (++steps % 1024 == 0 && pastDeadline(deadlineMs)) return false;
        const auto [node, section] = stack.back();
        stack.pop_back();
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
        const GumboElement& element = node->v.element;
        Section inside = section;
        switch (element.tag) {
        case GUMBO_TAG_HEAD: inside = Section::head; break;
        case GUMBO_TAG_BODY: inside = Section::body; break;
        case GUMBO_TAG_META: readMeta(element, section == Section::head, found); break;
        case GUMBO_TAG_TITLE:
            if (section == Section::head) found.offer(kPlain, kTitle, ownText(node).simplified());
            break;
        case GUMBO_TAG_SCRIPT:
            if (attribute(element, "type").trimmed().toLower() == u"application/ld+json") readJsonLd(ownText(node), found);
            break;
        case GUMBO_TAG_IMG:
            if (section == Section::body) found.offer(kPlain, kImage, attribute(element, "src"));
            break;
        default: break;
        }
        // Children pushed last first, so they come off the stack in the page's order.
        for (unsigned i = element.children.length; i > 0; --i)
            stack.emplace_back(static_cast<const GumboNode*>(element.children.data[i - 1]), inside);
    }
    return true;
}

}  // namespace

std::optional<LinkMetadata> parseLinkMetadata(const QByteArray& html, const QUrl& pageUrl, LinkPageBudget budget) {
    const qint64 deadlineMs = budget.timeMs > 0 ? core::clock().monotonicMs() + budget.timeMs : 0;
    const std::optional<qsizetype> kept = linkPageCut(html, budget, deadlineMs);
    if (!kept) return std::nullopt;
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* output = gumbo_parse_with_options(&options, html.constData(), size_t(*kept));
    Found found;
    bool inTime = !pastDeadline(deadlineMs);
    if (output) {
        if (inTime) inTime = walk(output->root, found, deadlineMs);
        gumbo_destroy_output(&options, output);
    }
    if (!inTime) return std::nullopt;
    LinkMetadata meta;
    meta.title = found.first(kTitle);
    meta.description = found.first(kDescription);
    meta.image = found.first(kImage);
    meta.url = found.first(kUrl);
    if (meta.image) {
        QUrl base = pageUrl;
        if (meta.url) {
            const QUrl named = pageUrl.resolved(QUrl(*meta.url));
            if (named.isValid() && !named.isRelative()) base = named;
        }
        const QUrl image(*meta.image);
        if (image.isValid()) meta.image = base.resolved(image).toString();
    }
    return meta;
}

}  // namespace velm::app
