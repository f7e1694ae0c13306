#include "velm_rodavuz/screens/settings/settings_catalog.h"

namespace velm::app {

namespace {

SettingItem item(const char* id, const char* icon, const QString& title, const QString& subtitle, const char* keywords) {
    SettingItem out;
    out.id = QString::fromLatin1(id);
    out.icon = QString::fromLatin1(icon);
    out.title = title;
    out.subtitle = subtitle;
    out.keywords = QString::fromUtf8(keywords);
    return out;
}

}  // namespace

bool SettingItem::matches(const QString& query) const {
    if (query.isEmpty()) return true;
    QString text = title.toLower() + QLatin1Char(' ');
    if (!subtitle.isEmpty()) text += subtitle.toLower() + QLatin1Char(' ');
    text += keywords.toLower();
    return text.contains(query);
}

std::vector<SettingsSection> collectAllSettings(const SettingsValues& values) {
    const QString trackers = QStringLiteral("Ask, strip, or keep tracking parameters");
    std::vector<SettingsSection> out;

    SettingsSection privacy{QStringLiteral("Privacy"), true, {}};
    privacy.items.push_back(item("linkSender", "link_off", QStringLiteral("When I send links with trackers"), trackers,
                                 "utm fbclid url cleaner"));
    privacy.items.push_back(item("linkRecipient", "link", QStringLiteral("When I open links with trackers"), trackers,
                                 "utm fbclid url cleaner"));
    privacy.items.push_back(item("blocked", "block", QStringLiteral("Blocked users"),
                                 QStringLiteral("See and unblock people you blocked"),
                                 "block unblock blocked privacy ignore"));
    out.push_back(std::move(privacy));

    SettingsSection appearance{QStringLiteral("Appearance"), false, {}};
    appearance.items.push_back(
        item("theme", "palette", QStringLiteral("Theme"), values.themeLabel, "dark light system mode appearance"));
    appearance.items.push_back(item("bubbleColor", "chat_bubble_outline", QStringLiteral("Sent message color"),
                                    values.bubbleLabel, "bubble outgoing tint accent"));
    SettingItem notes = item("hideNotes", "bookmark_remove", QStringLiteral("Hide my notes"),
                             QStringLiteral("Remove the self-chat from the chat list"),
                             "my notes note to self self chat hide pinned top private");
    notes.toggle = true;
    appearance.items.push_back(std::move(notes));
    out.push_back(std::move(appearance));

    SettingsSection storage{QStringLiteral("Storage"), false, {}};
    SettingItem download = item("autoDownload", "download", QStringLiteral("Auto-download photos, videos & files"),
                                QStringLiteral("Wi-Fi mobile data"), "wifi mobile data download media");
    download.builtSubtitle = true;
    storage.items.push_back(std::move(download));
    storage.items.push_back(item("clearAll", "cleaning_services", QStringLiteral("Clear All Conversations"),
                                 QStringLiteral("Delete messages from all chats"), "erase wipe reset"));
    SettingItem retention = item("autoDelete", "schedule", QStringLiteral("Auto-delete old messages"),
                                 QStringLiteral("Clear or delete old chats automatically"),
                                 "retention expire schedule disappearing auto clear");
    retention.builtSubtitle = true;
    storage.items.push_back(std::move(retention));
    out.push_back(std::move(storage));

    SettingsSection support{QStringLiteral("Support"), false, {}};
    support.items.push_back(item("about", "info", QStringLiteral("About"), QString(), "version build"));
    support.items.push_back(item("support", "support_agent", QStringLiteral("Contact Support"),
                                 QStringLiteral("Chat with the Velm Support team"),
                                 "help support chat report contact email feedback"));
    support.items.push_back(item(
        "logs", "terminal", QStringLiteral("App Logs"),
        QStringLiteral("Last 3 days of foreground + background logs \u00b7 pick a time range, copy or share"),
        "debug diagnostics troubleshoot"));
    out.push_back(std::move(support));

    SettingsSection account{QStringLiteral("Account"), false, {}};
    account.items.push_back(item("linkedDevices", "devices", QStringLiteral("Linked devices"),
                                 QStringLiteral("Use your account on a computer, and remove devices you no longer use"),
                                 "link linked device devices computer desktop pc windows laptop qr code scan pair session "
                                 "sessions revoke remove sign out"));
    SettingItem signOut = item("signOut", "logout", QStringLiteral("Sign Out"), QString(), "logout exit");
    signOut.danger = true;
    account.items.push_back(std::move(signOut));
    SettingItem remove = item("deleteAccount", "delete", QStringLiteral("Delete Account"),
                              QStringLiteral("Permanently delete your account"), "remove erase wipe");
    remove.danger = true;
    account.items.push_back(std::move(remove));
    out.push_back(std::move(account));
    return out;
}

std::vector<SettingsSection> searchSettings(const std::vector<SettingsSection>& sections, const QString& query) {
    std::vector<SettingsSection> out;
    for (const SettingsSection& section : sections) {
        if (section.title.toLower().contains(query)) {
            out.push_back(section);
            continue;
        }
        SettingsSection kept{section.title, section.infoButton, {}};
        for (const SettingItem& row : section.items)
            if (row.matches(query)) kept.items.push_back(row);
        if (!kept.items.empty()) out.push_back(std::move(kept));
    }
    return out;
}

QString settingsQuery(const QString& fieldText) { return fieldText.trimmed().toLower(); }

}  // namespace velm::app
