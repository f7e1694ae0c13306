/*
 * Brings one message of the open conversation into view and highlights it, or shows a short notice
 * when it cannot be found. Both entry points lead to the coroutine run, which looks among the
 * displayed rows first and has the page read around the message only if that fails. While it
 * works, a count on the screen's jump object marks the jump as under way, and a short timer
 * extends that mark after success. The screen can close during a wait, so its state is used again
 * only after an alive check.
 */
#include "velm_rodavuz/screens/chat/chat_screen_jump.h"

#include "core/activity.h"
#include "core/async.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <algorithm>

namespace velm::app {

using namespace chat_screen;

namespace {

void showMessageNotFound(SnackBarHost& snacks) {
    snacks.show(QStringLiteral("Message not found"), ChatScreenJump::kNotFoundMs);
}

}  // namespace

bool ChatScreenJump::targetIsLikelyLaidOut(const std::vector<chat::ItemPosition>& positions, int index) {
    if (positions.empty()) return false;
    int smallest = positions.front().index;
    int largest = smallest;
    for (const chat::ItemPosition& p : positions) {
        smallest = std::min(smallest, p.index);
        largest = std::max(largest, p.index);
    }
    // Near means within twice the laid-out row count on either side: rows 10 to 19 give a span of
    // 20, so indexes -10 to 39 pass.
    const int span = (largest - smallest + 1) * 2;
    return smallest - span <= index && index <= largest + span;
}

void ChatScreenJump::scrollToMessage(const QString& messageId) {
    core::start(QStringLiteral("chat jump to message"), [&] { return run(QPointer<ChatScreenState>(&s_), messageId); });
}

void ChatScreenJump::scrollToMessageOnOpen(const QString& messageId) {
    QPointer<ChatScreenState> self(&s_);
    const ScreenScope::Guard guard = s_.screen_.guard();
    openDelay_ = core::clock().singleShot(kOpenDelayMs, [self, guard, messageId]() {
        // With no open conversation the delayed jump is dropped quietly, while run would show the
        // notice.
        if (alive(self, guard) && self->currentChatId_) self->jump_.scrollToMessage(messageId);
    });
}

// The pointer and the id are taken by value because the coroutine outlives the call that started
// it.
QCoro::Task<bool> ChatScreenJump::run(QPointer<ChatScreenState> self, QString messageId) {
    if (!self) co_return false;
    Logger::info(QStringLiteral("🔍 SCROLL: Attempting to scroll to message: ") + messageId);
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    if (!self->currentChatId_) {
        showMessageNotFound(*snacks);
        co_return false;
    }
    const ScreenScope::Guard guard = self->screen_.guard();
    FrameScheduler& frames = self->host_.frames;
    // A count and not a flag, so that one of two overlapping jumps can end without clearing the
    // other's mark.
    ++self->jump_.jumping_;
    // Every way out ends the jump, also a closed screen and a failed read.
    struct EndJump {
        QPointer<ChatScreenState> screen;
        ~EndJump() {
            if (!screen) return;
            if (screen->jump_.jumping_ > 0) --screen->jump_.jumping_;
            screen->window_.placementDone();
        }
    } endJump{self};

    // At most twice: the window as it is, then the window read around the message.
    for (int pass = 0; pass < 2; ++pass) {
        auto page = self->page_ ? self->page_.value() : nullptr;
        int index = self->renderModel().displayIndexOf(messageId);
        // A frozen snapshot can hide a message the page already holds. Dropping it and waiting a
        // frame is enough then, and no read is needed.
        if (index < 0 && page && self->window_.hasFrozenSnapshot()) {
            const auto& stored = *page->state().messages;
            const bool storedHasIt = std::any_of(stored.begin(), stored.end(),
                                                 [&](const chat::Message& m) { return m.id == messageId; });
            if (storedHasIt) {
                self->window_.dropFrozenSnapshot();
                co_await chat_screen::nextFrame(frames);
                if (!alive(self, guard)) co_return false;
                index = self->renderModel().displayIndexOf(messageId);
            }
        }
        if (index >= 0) {
            if (pass > 0) {
                self->window_.onWindowChanged();
                co_await chat_screen::nextFrame(frames);
                if (!alive(self, guard)) co_return false;
                // The frame may have changed the rows, so the index found before the wait is
                // looked up again.
                index = self->renderModel().displayIndexOf(messageId);
                if (index < 0) break;
            }
            for (int i = 0; i < kAttachFrames && !self->window_.listIsAttached; ++i) {
                co_await chat_screen::nextFrame(frames);
                if (!alive(self, guard)) co_return false;
            }
            // If the list is still detached after 24 frames the scroll is left out, but the row is
            // highlighted and the jump counts as done.
            if (self->window_.listIsAttached) {
                const bool near = targetIsLikelyLaidOut(self->window_.positions, index);
                self->requestJump(index, kAlignment, near);
            }
            self->actions_.highlight(messageId);
            // The list settles after the jump's own scrolling before a scroll clears the highlight.
            self->jump_.settling_ = true;
            // The jumping count falls as soon as this returns, so the settling flag keeps
            // isJumping true for another 100 ms.
            self->jump_.settle_ = core::clock().singleShot(kSettleMs, [self]() {
                if (self) self->jump_.settling_ = false;
            });
            co_return true;
        }
        if (!page || pass > 0) break;
        // Unseen arrivals held back would hide a window read near the newest rows.
        if (self->window_.hasFrozenSnapshot()) self->window_.dropFrozenSnapshot();
        // Announced before the read starts; EndJump closes it with placementDone on whichever way
        // out is taken.
        self->window_.expectPlacement();
        auto reading = page->loadAround(messageId);
        const bool stored = co_await std::move(reading);
        if (!alive(self, guard)) co_return false;
        if (!stored) break;
    }
    Logger::warning(QStringLiteral("🔍 SCROLL: Message ") + messageId + QStringLiteral(" not found after loading"));
    if (snacks) showMessageNotFound(*snacks);
    co_return false;
}

}  // namespace velm::app
