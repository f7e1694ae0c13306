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
    const int span = (largest - smallest + 1) * 2;
    return smallest - span <= index && index <= largest + span;
}

int ChatScreenJump::passesToReach(std::optional<int> storedIndex, int loaded, int passesLeft) {
    if (!storedIndex || *storedIndex < loaded || passesLeft <= 1) return 1;
    const int needed = (*storedIndex + 1 - loaded + kRowsPerPass - 1) / kRowsPerPass;
    return std::clamp(needed, 1, passesLeft);
}

void ChatScreenJump::scrollToMessage(const QString& messageId) {
    core::start(QStringLiteral("chat jump to message"), [&] { return run(QPointer<ChatScreenState>(&s_), messageId); });
}

void ChatScreenJump::scrollToMessageOnOpen(const QString& messageId) {
    QPointer<ChatScreenState> self(&s_);
    const ScreenScope::Guard guard = s_.screen_.guard();
    openDelay_ = core::clock().singleShot(kOpenDelayMs, [self, guard, messageId]() {
        if (alive(self, guard) && self->currentChatId_) self->jump_.scrollToMessage(messageId);
    });
}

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
    ++self->jump_.jumping_;
    // Every way out ends the jump, also a closed screen and a failed read.
    struct EndJump {
        QPointer<ChatScreenState> screen;
        ~EndJump() {
            if (screen && screen->jump_.jumping_ > 0) --screen->jump_.jumping_;
        }
    } endJump{self};

    for (int pass = 0; pass < kPasses; ++pass) {
        auto page = self->page_ ? self->page_.value() : nullptr;
        int index = self->renderModel().displayIndexOf(messageId);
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
                index = self->renderModel().displayIndexOf(messageId);
                if (index < 0) continue;
            }
            for (int i = 0; i < kAttachFrames && !self->window_.listIsAttached; ++i) {
                co_await chat_screen::nextFrame(frames);
                if (!alive(self, guard)) co_return false;
            }
            if (self->window_.listIsAttached) {
                const bool near = targetIsLikelyLaidOut(self->window_.positions, index);
                Q_EMIT self->jumpRequested(index, kAlignment, near);
            }
            self->actions_.highlight(messageId);
            // The list settles after the jump's own scrolling before a scroll clears the highlight.
            self->jump_.settling_ = true;
            self->jump_.settle_ = core::clock().singleShot(kSettleMs, [self]() {
                if (self) self->jump_.settling_ = false;
            });
            co_return true;
        }
        if (!page || !page->state().hasMore || page->state().isLoadingMore) break;
        const int loaded = int(page->state().messages->size());
        const int widenings = passesToReach(page->storedIndexOf(messageId), loaded, kPasses - pass);
        pass += widenings - 1;
        auto loading = page->loadUpToCount(loaded + widenings * kRowsPerPass);
        co_await std::move(loading);
        if (!alive(self, guard)) co_return false;
        if (int(page->state().messages->size()) <= loaded) break;
    }
    Logger::warning(QStringLiteral("🔍 SCROLL: Message ") + messageId + QStringLiteral(" not found after loading"));
    if (snacks) showMessageNotFound(*snacks);
    co_return false;
}

}  // namespace velm::app
