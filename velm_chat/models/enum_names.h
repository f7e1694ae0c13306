#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace velm::chat {

// The names of an enumeration's values in declaration order, with the enumeration's own
// name for the text form ("ClearCategory.text"). Names compare exactly (case counts).
template <typename E>
class EnumNames {
public:
    EnumNames(QString typeName, QStringList names) : typeName_(std::move(typeName)), names_(std::move(names)) {}

    QString name(E value) const { return names_.value(qsizetype(value)); }
    QString toString(E value) const { return typeName_ + QLatin1Char('.') + name(value); }

    // The value of that exact name; none for a name that matches no value.
    std::optional<E> fromName(const QString& text) const {
        const qsizetype i = names_.indexOf(text);
        if (i < 0) return std::nullopt;
        return E(i);
    }

    // Every value, in declaration order.
    QList<E> values() const {
        QList<E> out;
        for (qsizetype i = 0; i < names_.size(); ++i) out.append(E(i));
        return out;
    }

private:
    QString typeName_;
    QStringList names_;
};

}  // namespace velm::chat
