#pragma once

#include "velm_rodavuz/utils/url_tracker_stripper.h"

#include <QObject>
#include <QString>
#include <QVariantList>

namespace velm::app {

// What the link-tracking information says, box by box, for the dialog that draws it.
class LinkTrackingInfo final : public QObject {
    Q_OBJECT
    // Per box: {"title", "accent" ("primary" or "error"), "shade" ("accent": the accent at
    // 8 %, or "surface"), "body"; the stripped parameters' box: "groups" [{"name", "params"}]}.
    Q_PROPERTY(QVariantList sections READ sections CONSTANT)

public:
    explicit LinkTrackingInfo(TrackerGroups groups, QObject* parent = nullptr);

    QVariantList sections() const;
    // The boxes as plain text, one after the other.
    QString plainText() const;

private:
    TrackerGroups groups_;
};

}  // namespace velm::app
