#include "velm_chat/utils/log_noise_filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace velm::chat {

namespace {

// Routine chatter that is not worth a line in the log files, in match order.
// "CALL: callkit event actionCallCallback" is the call service's line for the native
// call screen's call-back button.
constexpr const char16_t* kPhrases[] = {
    u"CHAT TILE DEBUG",
    u"CHAT LIST: Building chat list",
    u"CHAT LIST: Received",
    u"CHAT SCREEN: Building",
    u"Chat list resumed",
    u"Checking parent status",
    u"Checking if user",
    u"is a parent",
    u"Using cached parent status",
    u"Parent status check complete",
    u"skipping calendar sync",
    u"skipping student notes sync",
    u"skipping attendance events sync",
    u"skipping parent enrollments sync",
    u"Error checking parent status from Supabase",
    u"REFRESH:",
    u"RECONCILIATION:",
    u"SYNC COORDINATOR",
    u"Starting professional message sync",
    u"Cursor sync",
    u"Syncing from cursor",
    u"PART 1:",
    u"PART 2:",
    u"PART 1 Complete",
    u"PART 2 Complete",
    u"Initial backfill sync",
    u"Sync complete:",
    u"sent messages needing status update",
    u"local sent messages needing status check",
    u"Checking status for message IDs",
    u"Received status for",
    u"Status retry queue",
    u"Token expires in",
    u"Token version unchanged",
    u"App resumed",
    u"App backgrounded",
    u"REALTIME STATUS",
    u"REALTIME: Subscribed",
    u"REALTIME: Channel closed",
    u"Local chats synced from participant membership",
    u"AUTH STATE CHANGE",
    u"AUTH_EVENT",
    u"TOKEN_READ",
    u"TOKEN_WRITE",
    u"SESSION_RECOVERY",
    u"RESUME_REFRESH",
    u"MessageService.initialize()",
    u"Initializing message service",
    u"BG_RECOVERY",
    u"ANDROID FIX",
    u"Triggering notification refresh",
    u"Notification state refreshed",
    u"RESUME_FOLLOWUP",
    u"APP FOREGROUND: Processing retry queue",
    u"NETWORK RECONNECT: Processing",
    u"Status retry queue processed",
    u"RECONNECT: Already reconnecting",
    u"HEARTBEAT: Subscription healthy",
    u"HEARTBEAT: No subscription activity",
    u"HEARTBEAT: Connection test",
    u"AvatarSync",
    u"AVATAR DEBUG",
    u"Cached path for",
    u"Cached file exists",
    u"No avatar URL for",
    u"Avatar URL from server",
    u"Avatar up-to-date",
    u"Smart startup sync",
    u"Avatar sync",
    u"Foreground notification received",
    u"Unknown foreground message type",
    u"FOREGROUND HANDLER: Wake signal received",
    u"HANDLER TYPE: Foreground",
    u"QUERY START:",
    u"QUERY SUCCESS:",
    u"fetch_latest_group_epoch",
    u"reconcile_received_status",
    u"delivery_diag",
    u"DELIVERY_AUDIT",
    u"BG_WRITE_PORT",
    u"NETWORK_HEALTH",
    u"MSG_RECOVERY",
    u"QUICK REFRESH",
    u"Subscription refreshed",
    u"notifyTablesChanged",
    u"Syncing messages after app resume",
    u"Message Service Debug",
    u"Pending message recovery complete",
    u"Real-time channel active",
    u"starting subscription heartbeat",
    u"Starting status reconciliation",
    u"Starting periodic sync safety net",
    u"Kicking off initial backfill sync",
    u"Resume sync completed",
    u"APP RESUME: Triggering",
    u"APP RESUME: Status reconciliation",
    u"Started periodic avatar sync",
    u"Starting avatar sync",
    u"Found ",
    u"No downloads to restore",
    u"No uploads to restore",
    u"pending downloads in database",
    u"pending uploads in database",
    u"BackgroundDownloadManager",
    u"BackgroundUploadManager",
    u"Background download manager",
    u"Background upload manager",
    u"VelmChat initialization",
    u"VelmMessagingService",
    u"StatusRetryQueueService",
    u"Encryption service initialized",
    u"Encryption keys already exist",
    u"Standard SQLite database",
    u"Notification channels created",
    u"DIAG_TOKEN",
    u"Device FCM Token",
    u"FCM token unchanged",
    u"Notification service initialized",
    u"Avatar change service initialized",
    u"avatar change listener",
    u"avatar change service",
    u"Initializing avatar",
    u"avatar sync service",
    u"avatar startup sync",
    u"No background log found",
    u"NO BACKGROUND LOG FOUND",
    u"Initializing notification service",
    u"Initializing share intent",
    u"SHARE: Initializing",
    u"SHARE: Share intent",
    u"UNIFIED:",
    u"LAUNCH DETAILS",
    u"MIGRATION:",
    u"Created avatar cache",
    u"MediaPathResolver",
    u"Supabase initialized",
    u"Chat database initialized",
    u"pending navigation",
    u"Initializing BackgroundDownloadManager",
    u"Initializing BackgroundUploadManager",
    u"Restoring in-progress",
    u"database performance indexes",
    u"Performance indexes created",
    u"Generating ECDH key pair",
    u"SECURE: Tokens loaded",
    u"SECURE: Token expires",
    u"SECURE: Writing tokens",
    u"Refresh token:",
    u"Saved token version",
    u"Tokens unchanged",
    u"Initializing services for new user",
    u"Initializing status retry queue",
    u"Retry queue service started",
    u"Initializing message retry",
    u"message retry service initialized",
    u"MessageRetryService",
    u"APP STARTUP: Reconciling",
    u"Status reconciliation complete",
    u"CHAT_ENSURE",
    u"AUTH LISTENER",
    u"AuthWrapper._initializeDatabaseWithUser",
    u"Background database initialization",
    u"current-user marker",
    u"Provider updated to:",
    u"New user:",
    u"existing user:",
    u"CACHED:",
    u"SYNC UNBLOCK",
    u"SYNC BLOCK",
    u"sync_in_progress",
    u"parent_status",
    u"Parent status saved",
    u"Connectivity changed",
    u"one-time repair",
    u"OS Error:",
    u"global service initialized",
    u"service initialized for user",
    u"CALL: global service",
    u"CALL: service initialized",
    u"database initialized for user",
    u"database already initialized",
    u"CALL: callkit event actionCallCallback",
    u"reconcile",
    u"🚀 Starting",
    u"✅ One-time repair",
    u"🚀 APP STARTUP",
    u"🌐 Connectivity",
    u"🌐 NETWORK",
};

// Phrases by their first code unit (ASCII in a table, others in a map), with a bitmap of
// the code-unit pairs that open a phrase, and a table of how far a window as long as the
// shortest phrase may move on, judged by the three units at its end: three units no phrase
// holds in its first `shortest` units move it past them, so most positions are never
// looked at. Triples rather than pairs, since common pairs of words ("es", "ag") occur in
// the phrases and would hold the window back at nearly every position.
struct Index {
    std::array<std::vector<QStringView>, 128> byAscii;
    std::unordered_map<char16_t, std::vector<QStringView>> byWide;
    std::array<quint64, 1024> pairs{};  // bit (first * 512 + second) % 65536
    qsizetype shortest = 0;
    std::array<quint8, 32768> shift{};  // by tripleSlot; colliding triples share the least shift

    static unsigned pairBit(char16_t first, char16_t second) { return (unsigned(first) * 512u + second) & 0xFFFFu; }
    // The slot of the three units after `before`, read in one load with the unit before
    // them (the window is at least four units long, so that unit is in the text).
    static unsigned tripleSlotAfter(const char16_t* before) {
        quint64 word;
        std::memcpy(&word, before, sizeof word);
        if constexpr (std::endian::native == std::endian::little) {
            return slotOf(word >> 16);
        } else {
            return slotOf(quint64(before[1]) | quint64(before[2]) << 16 | quint64(before[3]) << 32);
        }
    }
    static unsigned slotOf(quint64 triple) { return unsigned((triple * 0x9E3779B97F4A7C15ull) >> 49); }
    static unsigned tripleSlot(const char16_t* units) {
        return slotOf(quint64(units[0]) | quint64(units[1]) << 16 | quint64(units[2]) << 32);
    }

    Index() {
        for (const char16_t* p : kPhrases) {
            QStringView phrase(p);
            if (phrase.isEmpty()) continue;
            shortest = shortest == 0 ? phrase.size() : std::min(shortest, phrase.size());
            const char16_t first = phrase.front().unicode();
            if (first < 128) {
                byAscii[first].push_back(phrase);
            } else {
                byWide[first].push_back(phrase);
            }
            if (phrase.size() > 1) {
                const unsigned bit = pairBit(first, phrase[1].unicode());
                pairs[bit / 64] |= quint64(1) << (bit % 64);
            }
        }
        if (shortest < 4) return;  // every position is looked at
        // Shifts stay below 256: a longer shortest phrase is treated as 255 units long.
        const qsizetype window = std::min<qsizetype>(shortest, 255);
        shift.fill(quint8(window - 2));
        for (const char16_t* p : kPhrases) {
            QStringView phrase(p);
            if (phrase.isEmpty()) continue;
            for (qsizetype q = 0; q + 2 < window; ++q) {
                quint8& slot = shift[tripleSlot(phrase.utf16() + q)];
                slot = std::min(slot, quint8(window - 3 - q));
            }
        }
        shortest = window;
    }

    bool mayOpen(char16_t first, char16_t second) const {
        const unsigned bit = pairBit(first, second);
        return (pairs[bit / 64] >> (bit % 64)) & 1u;
    }

    // Whether a phrase starts at units[i] of a text of n units. Kept out of the scan's
    // loop, which runs far more often and needs its registers.
    Q_NEVER_INLINE bool phraseAt(const char16_t* units, qsizetype i, qsizetype n) const {
        const char16_t unit = units[i];
        if (shortest >= 2 && (i + 1 >= n || !mayOpen(unit, units[i + 1]))) return false;
        const std::vector<QStringView>* list = nullptr;
        if (unit < 128) {
            list = &byAscii[unit];
        } else {
            auto it = byWide.find(unit);
            if (it == byWide.end()) return false;
            list = &it->second;
        }
        const qsizetype rest = n - i;
        for (QStringView phrase : *list) {
            const qsizetype size = phrase.size();
            const char16_t* from = phrase.utf16();
            // Most phrases of a list part at their second unit: that one is looked at first.
            if (size > rest || (size >= 2 && from[1] != units[i + 1])) continue;
            if (std::equal(from, from + size, units + i)) return true;
        }
        return false;
    }
};

// Built once, on first use; read-only afterwards, so every thread may share it.
const Index& index() {
    static const Index built;
    return built;
}

}  // namespace

std::span<const char16_t* const> LogNoiseFilter::phrases() { return kPhrases; }

bool LogNoiseFilter::containsPhrase(QStringView text) {
    const Index& idx = index();
    const qsizetype n = text.size();
    const char16_t* units = text.utf16();
    if (idx.shortest < 4) {
        for (qsizetype i = 0; i < n; ++i) {
            if (idx.phraseAt(units, i, n)) return true;
        }
        return false;
    }
    // A phrase at i has the window [i, i + shortest) in it; no shift passes over that i,
    // since each triple of the window allows at most the distance back to i. The scan
    // holds the unit before the window's last triple.
    const qsizetype window = idx.shortest;
    if (n < window) return false;
    const quint8* shift = idx.shift.data();
    const qsizetype first = window - 4;
    const qsizetype last = n - 4;
    for (qsizetype at = first; at <= last;) {
        const quint8 step = shift[Index::tripleSlotAfter(units + at)];
        if (step > 0) {
            at += step;
            continue;
        }
        if (idx.phraseAt(units, at - first, n)) return true;
        ++at;
    }
    return false;
}

}  // namespace velm::chat
