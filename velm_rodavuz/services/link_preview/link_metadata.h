#pragma once

#include <QString>

#include <optional>

namespace velm::app {

// What a web page says about itself, each part optional.
struct LinkMetadata {
    std::optional<QString> title;
    std::optional<QString> description;
    std::optional<QString> image;
    std::optional<QString> url;

    bool operator==(const LinkMetadata&) const = default;
};

}  // namespace velm::app
