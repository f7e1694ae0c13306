#pragma once

#include "core/keyed_list.h"
#include "core/shared_rows.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/live_query.h"

#include <functional>
#include <memory>

namespace velm::chat {

// What a keyed run of a live list sees: the rows the list holds, and the way to change them
// in place. The first change makes the list its own copy when a reader still holds the one
// handed out, a copy of one pointer to its chunks: the chunks a change does not touch and
// the rows stay shared, and a changed row is put in as a new one. Nothing is copied or
// compared while no row changes.
template <typename Row>
class ListEdit {
public:
    using Rows = core::SharedRows<Row>;

    explicit ListEdit(std::shared_ptr<Rows>& rows) : rows_(rows) {}

    const Rows& rows() const { return *rows_; }
    // The list to change for the row of `key`, which stands at `move.from` and will stand at
    // `move.to` (it comes, goes, moves or reads otherwise).
    Rows& change(const QString& key, core::ListMove move) {
        if (!owned_ && rows_.use_count() > 1) rows_ = std::make_shared<Rows>(*rows_);
        owned_ = true;
        change_.whole = false;
        change_.keys.append(key);
        change_.moves.append(move);
        return *rows_;
    }
    // The whole list read anew: it replaces the held one when they differ.
    void replace(Rows rows) {
        if (!changed() && rows == *rows_) return;
        rows_ = std::make_shared<Rows>(std::move(rows));
        owned_ = true;
        change_ = core::ListChange{};
        replaced_ = true;
    }
    bool changed() const { return replaced_ || !change_.keys.isEmpty(); }
    core::ListChange takeChange() { return std::move(change_); }

private:
    std::shared_ptr<Rows>& rows_;
    core::ListChange change_;
    bool owned_ = false;
    bool replaced_ = false;
};

// A live list kept up to date in place: its run reads what was written and changes the rows
// it holds through a ListEdit, naming them, so a change of a few rows costs those rows, not
// a copy and a comparison of the list. The list's version is a live query of its own, which
// re-runs after the tables change and tells `changed` (and `failed`) as any live query does.
// A run that throws must do so before it changes a row.
template <typename Row>
class LiveList {
public:
    using Rows = core::SharedRows<Row>;
    using Run = std::function<void(ChatDatabase&, ListEdit<Row>&)>;

    LiveList(ChatDatabase& db, QSet<QString> tables, Run run) : state_(std::make_shared<State>()) {
        state_->run = std::move(run);
        query_ = db.watch<qint64>(std::move(tables), [s = state_](ChatDatabase& d) { return s->refresh(d); });
        state_->change = core::ListChange{};
    }

    const Rows& value() const { return *state_->rows; }
    // The list as its readers share it: it is changed in place only while none holds it.
    core::SharedRowList<Row> list() const { return state_->rows; }
    // What the last run that changed the list did to it.
    const core::ListChange& lastChange() const { return state_->change; }
    // Where `changed` and `failed` are told.
    LiveQueryBase* query() const { return query_.get(); }

private:
    struct State {
        std::shared_ptr<Rows> rows = std::make_shared<Rows>();
        core::ListChange change;
        qint64 version = 0;
        Run run;

        qint64 refresh(ChatDatabase& d) {
            ListEdit<Row> edit(rows);
            run(d, edit);
            if (edit.changed()) {
                change = edit.takeChange();
                ++version;
            }
            return version;
        }
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<LiveQuery<qint64>> query_;
};

}  // namespace velm::chat
