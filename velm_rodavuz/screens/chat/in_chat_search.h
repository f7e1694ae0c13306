#pragma once

#include "core/clock.h"
#include "velm_chat/database/message_queries.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QDate>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

struct BubbleTheme;
class ChatMessageRows;
class FrameScheduler;
class SearchSenderPicker;

// Where the search reads from: the open conversation's matching rows (at most 500, newest
// first; throws on failure) and the conversation's distinct senders, sorted as strings.
struct InChatSearchServices {
    std::function<QCoro::Task<std::vector<chat::Message>>(std::optional<QString> query, chat::MessageSearch filters)>
        search;
    std::function<QStringList(const QString& chatId)> senderIds;
};
InChatSearchServices withDefaultSearch(InChatSearchServices services);

// The search mode of the conversation screen: a query over texts and file names with the
// starred, sender, kind and day filters, the match count and filter pill of its bar, and
// the hits drawn as the conversation's rows (a sender's run of pictures shares one). A hit
// opens in the full conversation. A hit's bubble is built only when the list draws it.
class InChatSearch final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(bool hasWork READ hasWork NOTIFY changed)
    Q_PROPERTY(bool filtersActive READ filtersActive NOTIFY changed)
    Q_PROPERTY(QString pillLabel READ pillLabel NOTIFY changed)
    Q_PROPERTY(QString matchCount READ matchCount NOTIFY changed)
    Q_PROPERTY(bool starredOnly READ starredOnly WRITE setStarredOnly NOTIFY changed)
    Q_PROPERTY(QString senderSubtitle READ senderSubtitle NOTIFY changed)
    Q_PROPERTY(QStringList chosenTypes READ chosenTypes NOTIFY changed)
    Q_PROPERTY(QVariantList typeChips READ typeChips CONSTANT)
    Q_PROPERTY(QString dayLabel READ dayLabel NOTIFY changed)
    // The calendar's years and the month it opens on (1 to 12): whole years, so the view
    // needs no date conversion.
    Q_PROPERTY(int calendarFirstYear READ calendarFirstYear NOTIFY changed)
    Q_PROPERTY(int calendarLastYear READ calendarLastYear NOTIFY changed)
    Q_PROPERTY(int calendarStartYear READ calendarStartYear NOTIFY changed)
    Q_PROPERTY(int calendarStartMonth READ calendarStartMonth NOTIFY changed)
    Q_PROPERTY(QObject* results READ resultsObject CONSTANT)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QObject* senderPicker READ senderPickerObject CONSTANT)

public:
    static constexpr qint64 kDebounceMs = 300;

    // What the search reads of the screen around it.
    struct Context {
        std::function<std::optional<QString>()> chatId;
        std::function<std::optional<QString>()> ownId;
        std::function<QHash<QString, QString>()> senderNames;
        std::function<bool()> isGroup;
        QString contactName;
        std::function<BubbleTheme()> theme;
        // Entering or leaving: selection mode ends and the last jump's highlight goes.
        std::function<void()> reset;
        std::function<void(const QString& messageId)> jumpTo;
        FrameScheduler* frames = nullptr;
        // The sender picker's pictures; none draws initials.
        core::ProviderScope* avatars = nullptr;
    };

    explicit InChatSearch(Context context, InChatSearchServices services = {}, QObject* parent = nullptr);
    ~InChatSearch() override;

    bool active() const { return active_; }
    QString query() const { return query_; }
    bool hasWork() const;
    bool filtersActive() const;
    QString pillLabel() const;
    QString matchCount() const;
    bool starredOnly() const { return starredOnly_; }
    const std::optional<QString>& senderId() const { return senderId_; }
    QString senderSubtitle() const;
    QStringList chosenTypes() const { return types_; }
    static QVariantList typeChips();
    const std::optional<QDate>& day() const { return day_; }
    QString dayLabel() const { return day_ ? formatDay(*day_) : QString(); }
    // The calendar runs from 1 January ten years back to 31 December of the next year and
    // opens on the chosen day or today, clamped into that range.
    QDate calendarFirst() const;
    QDate calendarLast() const;
    QDate calendarStart() const;
    int calendarFirstYear() const { return calendarFirst().year(); }
    int calendarLastYear() const { return calendarLast().year(); }
    int calendarStartYear() const { return calendarStart().year(); }
    int calendarStartMonth() const { return calendarStart().month(); }
    ChatMessageRows& results() { return *results_; }
    const std::vector<chat::Message>& rows() const { return rows_; }
    QString emptyText() const;
    QString highlightQuery() const { return highlight_; }
    SearchSenderPicker& senderPicker() { return *picker_; }

    static QString chipLabel(const QString& logicalType);
    // The stored types of the chosen kinds, in the order chosen, each once.
    QStringList expandedTypes() const;
    static QString formatDay(const QDate& day);
    QString senderLabel(const QString& userId) const;

    Q_INVOKABLE void enter();
    Q_INVOKABLE void exit();
    Q_INVOKABLE void setQuery(const QString& text);
    // The clear button: the text goes, the search follows and the field keeps the focus.
    Q_INVOKABLE void clearQuery();
    void setStarredOnly(bool on);
    Q_INVOKABLE void setType(const QString& logicalType, bool chosen);
    void setDay(const QDate& day);
    // The calendar's pick (month 1 to 12).
    Q_INVOKABLE void pickDay(int year, int month, int day) { setDay(QDate(year, month, day)); }
    Q_INVOKABLE void clearDay();
    Q_INVOKABLE void clearFilters();
    Q_INVOKABLE void setSender(const QString& userId);
    // The filter sheet's "Sender" row: the picker over the conversation's senders.
    Q_INVOKABLE void openSenderPicker();
    // A tapped hit: search mode ends and, after the next frame, the conversation goes to it.
    Q_INVOKABLE void openHit(const QString& messageId);

Q_SIGNALS:
    void changed();
    // The view gives the query field the focus (or takes it away).
    void focusQuery(bool focus);

private:
    QObject* senderPickerObject();
    QObject* resultsObject();
    void resetFields();
    void schedule();
    void execute();
    static QCoro::Task<> run(QPointer<InChatSearch> self, int runId, std::optional<QString> query,
                             chat::MessageSearch filters);
    void showRows(std::vector<chat::Message> rows, const QString& highlight);
    void clearResults();

    Context context_;
    InChatSearchServices services_;
    std::unique_ptr<SearchSenderPicker> picker_;
    bool active_ = false;
    QString query_;
    bool starredOnly_ = false;
    std::optional<QString> senderId_;
    QStringList types_;
    std::optional<QDate> day_;
    core::TimerHandle debounce_;
    int runId_ = 0;
    std::vector<chat::Message> rows_;
    QString highlight_;
    std::unique_ptr<ChatMessageRows> results_;
    int generation_ = 0;  // each shown answer builds its bubbles anew
};

}  // namespace velm::app
