#pragma once

#include <QString>

namespace velm::app {

// A member of a group as the mention picker lists it.
struct GroupMember {
    QString userId;
    QString label;     // the member's shown name
    QString username;  // "" when unknown
    bool operator==(const GroupMember&) const = default;
};

}  // namespace velm::app
