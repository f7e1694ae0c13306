#pragma once

#include <QString>

#include <vector>

namespace velm::app {

// One row of the settings page. The subtitle is always searched; a row whose shown
// subtitle is built from a setting (builtSubtitle) shows that instead.
struct SettingItem {
    QString id;
    QString icon;
    QString title;
    QString subtitle;
    QString keywords;
    bool builtSubtitle = false;
    bool danger = false;  // drawn in the error colour
    bool toggle = false;  // a switch at its end in place of the chevron

    // Whether the lower-cased title, subtitle and keywords hold the (lower-cased) query.
    bool matches(const QString& query) const;
};

struct SettingsSection {
    QString title;
    bool infoButton = false;  // the link-tracking information button in its header
    std::vector<SettingItem> items;
};

// What the rows show of the settings in force.
struct SettingsValues {
    QString themeLabel;
    QString bubbleLabel;
};

// Privacy, Appearance, Storage, Support and Account with their rows, in page order.
std::vector<SettingsSection> collectAllSettings(const SettingsValues& values);
// A section whose title holds the query keeps every row, any other only its matching
// rows; sections left empty are dropped.
std::vector<SettingsSection> searchSettings(const std::vector<SettingsSection>& sections, const QString& query);
// The field's text as the search compares it: trimmed and lower-cased.
QString settingsQuery(const QString& fieldText);

}  // namespace velm::app
