#include "velm_rodavuz/screens/chat/chat_message_rows.h"

#include <QHash>

#include <algorithm>

namespace velm::app {

namespace {
// A bubble may still be drawn this frame.
void release(QObject* bubble) {
    if (bubble) bubble->deleteLater();
}
}  // namespace

struct ChatMessageRows::Row {
    QString key;
    QString signature;
    QString daySeparator;
    bool unreadDivider = false;
    std::function<QObject*()> makeBubble;
    QObject* bubble = nullptr;  // made when first asked for
    QObject* bubbleNow() {
        if (!bubble && makeBubble) bubble = makeBubble();
        return bubble;
    }
    ~Row() { release(bubble); }
};

ChatMessageRows::ChatMessageRows(QObject* parent) : QAbstractListModel(parent) {}
ChatMessageRows::~ChatMessageRows() {
    for (QObject* bubble : retired_) release(bubble);
}

int ChatMessageRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant ChatMessageRows::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    Row& row = *rows_[size_t(index.row())];
    switch (role) {
        case BubbleRole: return QVariant::fromValue(row.bubbleNow());
        case KeyRole:
        case Qt::DisplayRole: return row.key;
        case DaySeparatorRole: return row.daySeparator;
        case UnreadDividerRole: return row.unreadDivider;
        default: return {};
    }
}

QHash<int, QByteArray> ChatMessageRows::roleNames() const {
    return {{BubbleRole, "bubble"}, {KeyRole, "rowKey"}, {DaySeparatorRole, "daySeparator"},
            {UnreadDividerRole, "unreadDivider"}};
}

QObject* ChatMessageRows::bubbleAt(int row) const {
    return row >= 0 && row < int(rows_.size()) ? rows_[size_t(row)]->bubbleNow() : nullptr;
}

QString ChatMessageRows::keyAt(int row) const {
    return row >= 0 && row < int(rows_.size()) ? rows_[size_t(row)]->key : QString();
}

int ChatMessageRows::bubblesMade() const {
    return int(std::count_if(rows_.begin(), rows_.end(), [](const std::unique_ptr<Row>& r) { return r->bubble != nullptr; }));
}

std::unique_ptr<ChatMessageRows::Row> ChatMessageRows::make(ChatRowInput input) {
    auto row = std::make_unique<Row>();
    row->key = std::move(input.key);
    row->signature = std::move(input.signature);
    row->daySeparator = std::move(input.daySeparator);
    row->unreadDivider = input.unreadDivider;
    row->makeBubble = std::move(input.makeBubble);
    return row;
}

bool ChatMessageRows::update(int at, ChatRowInput& input) {
    Row& row = *rows_[size_t(at)];
    bool changed = false;
    if (row.signature != input.signature) {
        release(row.bubble);
        row.bubble = nullptr;
        row.makeBubble = std::move(input.makeBubble);
        row.signature = input.signature;
        changed = true;
    }
    if (row.daySeparator != input.daySeparator || row.unreadDivider != input.unreadDivider) {
        row.daySeparator = input.daySeparator;
        row.unreadDivider = input.unreadDivider;
        changed = true;
    }
    return changed;
}

void ChatMessageRows::retire(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (rows_[i]->bubble) retired_.push_back(rows_[i]->bubble);
        rows_[i]->bubble = nullptr;
    }
}

void ChatMessageRows::apply(std::vector<ChatRowInput> inputs) {
    // The bubbles of rows removed last time: their delegates are gone by now.
    for (QObject* bubble : retired_) release(bubble);
    retired_.clear();
    const size_t oldCount = rows_.size();
    // The rows kept: one unbroken stretch of the old list, at one place in the new one. Old
    // rows before or after it go (a window that slid), new ones come at either end.
    size_t keptOld = 0, keptNew = 0, kept = 0;
    bool follows = oldCount == 0;
    if (!follows) {
        QHash<QString, size_t> oldAt;
        oldAt.reserve(qsizetype(oldCount));
        for (size_t i = 0; i < oldCount; ++i) oldAt.insert(rows_[i]->key, i);
        size_t h = 0;
        while (h < inputs.size() && !oldAt.contains(inputs[h].key)) ++h;
        if (h == inputs.size()) {
            follows = false;
        } else {
            keptNew = h;
            keptOld = oldAt.value(inputs[h].key);
            while (keptOld + kept < oldCount && keptNew + kept < inputs.size() &&
                   inputs[keptNew + kept].key == rows_[keptOld + kept]->key)
                ++kept;
            // The new rows past the stretch must all be new, or a row moved.
            follows = true;
            for (size_t i = keptNew + kept; i < inputs.size() && follows; ++i) follows = !oldAt.contains(inputs[i].key);
        }
    }
    if (!follows) {
        beginResetModel();
        rows_.clear();
        for (ChatRowInput& input : inputs) rows_.push_back(make(std::move(input)));
        endResetModel();
        return;
    }
    if (keptOld + kept < oldCount) {
        beginRemoveRows({}, int(keptOld + kept), int(oldCount) - 1);
        retire(keptOld + kept, oldCount);
        rows_.erase(rows_.begin() + qsizetype(keptOld + kept), rows_.end());
        endRemoveRows();
    }
    if (keptOld > 0) {
        beginRemoveRows({}, 0, int(keptOld) - 1);
        retire(0, keptOld);
        rows_.erase(rows_.begin(), rows_.begin() + qsizetype(keptOld));
        endRemoveRows();
    }
    for (size_t i = 0; i < kept; ++i) {
        if (update(int(i), inputs[keptNew + i])) {
            const QModelIndex at = index(int(i));
            Q_EMIT dataChanged(at, at);
        }
    }
    if (keptNew > 0) {
        beginInsertRows({}, 0, int(keptNew) - 1);
        std::vector<std::unique_ptr<Row>> fresh;
        for (size_t i = 0; i < keptNew; ++i) fresh.push_back(make(std::move(inputs[i])));
        rows_.insert(rows_.begin(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
        endInsertRows();
    }
    const size_t tail = inputs.size() - keptNew - kept;
    if (tail > 0) {
        const int first = int(rows_.size());
        beginInsertRows({}, first, first + int(tail) - 1);
        for (size_t i = inputs.size() - tail; i < inputs.size(); ++i) rows_.push_back(make(std::move(inputs[i])));
        endInsertRows();
    }
}

}  // namespace velm::app
