/*
 * Holds the set of message categories a rule covers and turns it into message type names, JSON and
 * a hash. Filters with content are built through the list constructor, which drops repeats. The
 * full-wipe count, equality and the hash all depend on that uniqueness.
 */
#include "velm_chat/models/clear_filter.h"

#include "core/ordered_json.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

namespace velm::chat {

const EnumNames<ClearCategory>& clearCategoryNames() {
    // Same order as the enumeration; moving a name would change what stored JSON means.
    static const EnumNames<ClearCategory> names(
        QStringLiteral("ClearCategory"), {QStringLiteral("text"), QStringLiteral("documents"), QStringLiteral("media"),
                                          QStringLiteral("voice"), QStringLiteral("links")});
    return names;
}

ClearFilter::ClearFilter(const QList<ClearCategory>& categories) {
    for (ClearCategory c : categories) {
        if (!categories_.contains(c)) categories_.append(c);
    }
}

// Kept entries are the numbers of the enumeration's values. Keeping 0 and 4 (text and links)
// leaves documents, media and voice; a number outside 0 to 4 matches nothing and has no effect.
ClearFilter ClearFilter::allExcept(const QList<int>& kept) {
    QList<ClearCategory> categories;
    for (ClearCategory c : {ClearCategory::text, ClearCategory::documents, ClearCategory::media, ClearCategory::voice,
                            ClearCategory::links})
        if (!kept.contains(int(c))) categories << c;
    return ClearFilter(categories);
}

QStringList ClearFilter::nonLinkTypes() const {
    QStringList out;
    // One category can give several type names: media then voice yields image, video, gif, voice,
    // audio.
    for (ClearCategory c : categories_) {
        switch (c) {
            case ClearCategory::documents:
                out << QStringLiteral("document");
                break;
            case ClearCategory::media:
                out << QStringLiteral("image") << QStringLiteral("video") << QStringLiteral("gif");
                break;
            case ClearCategory::voice:
                out << QStringLiteral("voice") << QStringLiteral("audio");
                break;
            case ClearCategory::text:
            case ClearCategory::links:
                break;
        }
    }
    return out;
}

core::OrderedJsonObject ClearFilter::toJson() const {
    QJsonArray names;
    for (ClearCategory c : categories_) names.append(clearCategoryNames().name(c));
    return core::OrderedJsonObject{{QStringLiteral("categories"), names}};
}

std::optional<ClearFilter> ClearFilter::fromJson(const QJsonObject& json) {
    const QJsonValue raw = json.value(QStringLiteral("categories"));
    // A missing or null list is an empty filter, not a failure; a single bad entry further down
    // refuses the whole object.
    if (raw.isUndefined() || raw.isNull()) return ClearFilter();
    if (!raw.isArray()) return std::nullopt;
    QList<ClearCategory> categories;
    for (const QJsonValue& item : raw.toArray()) {
        if (!item.isString()) return std::nullopt;
        auto category = clearCategoryNames().fromName(item.toString());
        if (!category) return std::nullopt;
        categories.append(*category);
    }
    return ClearFilter(categories);
}

bool ClearFilter::operator==(const ClearFilter& other) const {
    // Neither side holds repeats, so equal sizes and containment in one direction prove the sets
    // equal.
    if (categories_.size() != other.categories_.size()) return false;
    for (ClearCategory c : categories_) {
        if (!other.categories_.contains(c)) return false;
    }
    return true;
}

size_t qHash(const ClearFilter& filter, size_t seed) {
    // A sum of the members' hashes does not depend on their order.
    size_t sum = 0;
    // Members are hashed with a fixed seed; the caller's seed enters once, after the sum.
    for (ClearCategory c : filter.categories()) sum += ::qHash(int(c), 0);
    return ::qHash(sum, seed);
}

}  // namespace velm::chat
