#include "velm_rodavuz/screens/chat/chat_screen_reading_position.h"

#include "core/async.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/screens/chat/unread_divider.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/logger.h"

#include <algorithm>

namespace velm::app {

using namespace chat_screen;

void ChatScreenReadingPosition::reset() {
    unreadDividerMessageId.reset();
    unreadDividerLocked_ = false;
    unreadScrollScheduled_ = false;
    anchorRestoreRunning = false;
    lastPersistedAnchorKey_.reset();
    listHidden_ = false;
    revealScheduled_ = false;
}

void ChatScreenReadingPosition::hideListUntilPlaced() {
    listHidden_ = true;
    revealScheduled_ = false;
}

void ChatScreenReadingPosition::revealList(int index) {
    if (!listHidden_ || revealScheduled_) return;
    if (index < 0) {
        listHidden_ = false;
        Q_EMIT s_.changed();
        return;
    }
    revealScheduled_ = true;
    Logger::info(QStringLiteral("BLINK_DEBUG_REVEAL: deferReveal scheduled — list hidden until 2 frames pass "
                                "(initialScrollIndex=") +
                 QString::number(index) + QStringLiteral(")"));
    const ScreenScope::Guard guard = s_.screen_.guard();
    QPointer<ChatScreenState> self(&s_);
    s_.host_.frames.endOfFrame([self, guard]() {
        if (!alive(self, guard)) return;
        self->host_.frames.endOfFrame([self, guard]() {
            if (!alive(self, guard) || !self->reading_.revealScheduled_) return;
            Logger::info(QStringLiteral("BLINK_DEBUG_REVEAL: deferReveal cleared — list revealed"));
            self->reading_.listHidden_ = false;
            self->reading_.revealScheduled_ = false;
            Q_EMIT self->changed();
        });
    });
}

void ChatScreenReadingPosition::persistAnchorFromLayout() {
    if (!s_.currentChatId_ || anchorRestoreRunning || !s_.initDone_->isCompleted() || !s_.window_.model()) return;
    const scroll_anchor::Decision decision =
        scroll_anchor::fromLayout(s_.window_.positions, s_.window_.model()->displayItems, s_.window_.newestLoaded());
    if (decision.kind == scroll_anchor::Decision::Kind::clear) {
        lastPersistedAnchorKey_.reset();
        scroll_anchor::clear(*s_.currentChatId_);
    } else if (decision.kind == scroll_anchor::Decision::Kind::write) {
        const QString key = *s_.currentChatId_ + QLatin1Char('|') + decision.messageId;
        if (key == lastPersistedAnchorKey_) return;
        lastPersistedAnchorKey_ = key;
        scroll_anchor::write(*s_.currentChatId_, decision.messageId);
    }
}

QCoro::Task<> ChatScreenReadingPosition::restoreAnchor(QPointer<ChatScreenState> self) {
    const ScreenScope::Guard guard = self->screen_.guard();
    FrameScheduler& frames = self->host_.frames;
    auto done = self->initDone_;
    co_await done->wait();
    if (!alive(self, guard)) co_return;
    // However the restore ends, the list shows.
    struct Reveal {
        QPointer<ChatScreenState> screen;
        ~Reveal() {
            if (!screen) return;
            screen->window_.placementDone();
            screen->reading_.revealList(-1);
        }
    } reveal{self};
    const std::optional<QString> id = self->currentChatId_;
    const std::optional<QString> anchor = id ? scroll_anchor::read(*id) : std::nullopt;
    if (!anchor) {
        self->reading_.anchorRestoreRunning = false;
        co_return;
    }
    for (int i = 0; i < kAttachFrames && !self->window_.listIsAttached; ++i) {
        co_await chat_screen::nextFrame(frames);
        if (!alive(self, guard)) co_return;
    }
    for (int i = 0; i < 2; ++i) {
        co_await chat_screen::nextFrame(frames);
        if (!alive(self, guard)) co_return;
    }
    bool found = false;
    for (int pass = 0; pass < kRestorePasses && !found; ++pass) {
        const int index = self->renderModel().displayIndexOf(*anchor);
        if (index >= 0) {
            found = true;
            if (!self->window_.listIsAttached) {
                self->reading_.anchorRestoreRunning = false;
                co_return;
            }
            const int last = int(self->renderModel().displayItems.size()) - 1;
            const int at = std::clamp(index, 0, std::max(0, last));
            self->requestJump(at, scroll_anchor::kRestoreAlignment, false);
            self->reading_.revealList(at);
            break;
        }
        // Outside the window: the window is read around it, at whatever depth it lies.
        auto page = self->page_.value();
        if (!page || pass > 0) break;
        self->window_.expectPlacement();
        auto reading = page->loadAround(*anchor);
        const bool stored = co_await std::move(reading);
        if (!alive(self, guard)) co_return;
        if (!stored) break;
        self->window_.onWindowChanged();
        co_await chat_screen::nextFrame(frames);
        if (!alive(self, guard)) co_return;
    }
    if (id) scroll_anchor::clear(*id);
    self->reading_.lastPersistedAnchorKey_.reset();
    self->reading_.anchorRestoreRunning = false;
}

int ChatScreenReadingPosition::unreadDividerRow() {
    if (s_.opening_.unreadCountAtOpen <= 0) return -1;
    return unread_divider::bannerIndex(s_.renderModel().displayItems, s_.opening_.unreadCountAtOpen,
                                       unreadDividerMessageId);
}

void ChatScreenReadingPosition::tryLockUnreadDivider() {
    if (s_.opening_.unreadCountAtOpen <= 0 || unreadDividerMessageId || unreadDividerLocked_ ||
        s_.window_.model()->displayItems.empty())
        return;
    const std::optional<QString> oldest =
        unread_divider::oldestUnreadMessageId(s_.window_.model()->displayItems, s_.opening_.unreadCountAtOpen);
    if (!oldest) return;
    unreadDividerLocked_ = true;
    const ScreenScope::Guard guard = s_.screen_.guard();
    QPointer<ChatScreenState> self(&s_);
    const QString chosen = *oldest;
    s_.host_.frames.endOfFrame([self, guard, chosen]() {
        if (!alive(self, guard) || self->reading_.unreadDividerMessageId) return;
        self->reading_.unreadDividerMessageId = chosen;
        self->window_.onWindowChanged();
    });
}

void ChatScreenReadingPosition::maybeScheduleUnreadScroll() {
    if (unreadScrollScheduled_ || !s_.opening_.unreadCountLoaded || s_.opening_.unreadCountAtOpen <= 0 ||
        s_.config_.scrollToMessageId)
        return;
    if (s_.window_.model()->displayItems.empty()) return;
    lastPersistedAnchorKey_.reset();
    if (s_.currentChatId_) scroll_anchor::clear(*s_.currentChatId_);
    unreadScrollScheduled_ = true;
    core::start(ChatScreenReadingPosition::unreadScroll(QPointer<ChatScreenState>(&s_)),
                QStringLiteral("chat unread scroll"));
}

QCoro::Task<> ChatScreenReadingPosition::unreadScroll(QPointer<ChatScreenState> self) {
    const ScreenScope::Guard guard = self->screen_.guard();
    FrameScheduler& frames = self->host_.frames;
    co_await chat_screen::nextFrame(frames);
    if (!alive(self, guard)) co_return;
    auto done = self->initDone_;
    co_await done->wait();
    if (!alive(self, guard)) co_return;
    for (int i = 0; i < kUnreadAttachFrames && !self->window_.listIsAttached; ++i) {
        co_await chat_screen::nextFrame(frames);
        if (!alive(self, guard)) co_return;
    }
    if (!self->window_.listIsAttached) co_return;
    auto page = self->page_ ? self->page_.value() : nullptr;
    if (page && int(self->renderModel().displayItems.size()) < self->opening_.unreadCountAtOpen) {
        auto loading = page->loadUpToCount(std::clamp(self->opening_.unreadCountAtOpen, 0, kMaxUnreadLoad));
        co_await std::move(loading);
        if (!alive(self, guard)) co_return;
        co_await chat_screen::nextFrame(frames);
        if (!alive(self, guard)) co_return;
    }
    if (page && page->state().hasMore && !page->state().isLoadingMore) {
        auto loading = page->loadMore();
        co_await std::move(loading);
        if (!alive(self, guard)) co_return;
        co_await chat_screen::nextFrame(frames);
        if (!alive(self, guard)) co_return;
    }
    const int index = unread_divider::scrollIndex(self->renderModel().displayItems, self->opening_.unreadCountAtOpen,
                                                  self->reading_.unreadDividerMessageId);
    self->requestJump(index, kUnreadAlignment, false);
}

}  // namespace velm::app
