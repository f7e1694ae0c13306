#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::chat {

// The reaction rows already applied, so that one arriving again (realtime and sync, a
// resend) is applied once. Loaded from "applied_reaction_ids_" + user id on first use, then
// kept in memory; the newest 400 are kept. It holds the set of the first user that loads it
// until reset.
class AppliedReactions {
public:
    static constexpr int kMaxIds = 400;
    static QString key(const QString& userId);

    bool contains(const QString& userId, const QString& reactionId);
    void markApplied(const QString& userId, const QString& reactionId);
    void reset();

private:
    void load(const QString& userId);

    std::optional<QSet<QString>> ids_;
    QStringList order_;
};

}  // namespace velm::chat
