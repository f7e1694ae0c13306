#pragma once

#include "velm_chat/models/enum_names.h"

#include <QList>
#include <QStringList>

#include <cstddef>
#include <optional>

class QJsonObject;

namespace velm::core {
class OrderedJsonObject;
}

namespace velm::chat {

// What a clear-chat or retention rule covers.
enum class ClearCategory { text, documents, media, voice, links };

const EnumNames<ClearCategory>& clearCategoryNames();

// A set of categories that keeps insertion order (duplicates collapse). Equality and hash
// ignore the order; the JSON form keeps it.
class ClearFilter {
public:
    ClearFilter() = default;
    explicit ClearFilter(const QList<ClearCategory>& categories);
    // Every category, in order, but the kept ones (given by their position in that order).
    static ClearFilter allExcept(const QList<int>& kept);

    const QList<ClearCategory>& categories() const { return categories_; }
    bool isEmpty() const { return categories_.isEmpty(); }
    bool isFullWipe() const { return categories_.size() == 5; }

    // The message type names of the selected non-text categories; text and links both
    // stand for messages of type "text", which callers split by whether they hold a URL.
    QStringList nonLinkTypes() const;

    // {"categories": [names in the set's order]}
    core::OrderedJsonObject toJson() const;
    // None when "categories" is not a list or holds anything but category names.
    static std::optional<ClearFilter> fromJson(const QJsonObject& json);

    bool operator==(const ClearFilter& other) const;

private:
    QList<ClearCategory> categories_;
};

size_t qHash(const ClearFilter& filter, size_t seed = 0);

}  // namespace velm::chat
