#include "velm_rodavuz/screens/chat/chat_screen_window.h"

#include "core/activity.h"
#include "core/async.h"
#include "velm_chat/providers/chat_scroll_provider.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/utils/mention_parser.h"
#include "velm_rodavuz/screens/chat/bubbles/link_tap.h"
#include "velm_rodavuz/screens/chat/bubbles/media_bubble_rules.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"
#include "velm_rodavuz/screens/chat/day_separator.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/screens/chat/shared_user_button.h"
#include "velm_rodavuz/screens/chat/unread_divider.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/group_sender_color.h"
#include "velm_rodavuz/utils/link_tracker_preferences.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/retention_marks.h"

#include <algorithm>
#include <cmath>

namespace velm::app {

using namespace chat_screen;

namespace {

QCoro::Task<bool> answered(bool value) { co_return value; }

// The ids and captions of a run: the row is rebuilt when any of its messages changes.
QString runSignature(const std::vector<chat::Message>& run) {
    QStringList out;
    for (const chat::Message& m : run)
        out << m.id + QLatin1Char(':') + m.content.value_or(QString()) + QLatin1Char(':') + m.mediaPath.value_or(QString()) +
                   QLatin1Char(':') + media_bubble_rules::transferSignature(m);
    return out.join(QLatin1Char(','));
}

// What one row is drawn from besides what every row shares: its messages, the rows on
// either side (grouping, the day label, the notices' joins) and its own marks.
struct RowBasis {
    std::vector<chat::Message> messages;
    std::optional<chat::Message> older;
    std::optional<chat::Message> newer;
    QString daySeparator;
    bool unreadDivider = false;
    bool accentBar = false;
    bool highlighted = false;
    bool viewOnceConsumed = false;
    std::optional<QString> senderName;
    std::optional<ReplyQuote> quote;
    int threadReplyCount = 0;
    QHash<QString, QString> storedCaptions;
    bool operator==(const RowBasis&) const = default;
};

// What every row is drawn with: a change here builds every row again.
struct RowGlobals {
    bool dark = false;
    QString width;
    QString preset;
    bool group = false;
    std::optional<QString> own;
    bool reactionsAllowed = false;
    bool reactionsOffered = false;
    QHash<QString, QString> groupSenderNames;
    bool operator==(const RowGlobals&) const = default;
};

struct BuiltRow {
    RowBasis basis;
    QString signature;
    // Shared, so a kept row hands its bubble's maker on without copying what it holds.
    std::shared_ptr<const std::function<QObject*()>> makeBubble;
};

}  // namespace

struct ChatScreenWindow::RowCache {
    std::optional<RowGlobals> globals;
    QHash<QString, BuiltRow> rows;  // by row key
};

ChatScreenWindow::ChatScreenWindow(ChatScreenState& screen) : s_(screen), rowCache_(std::make_unique<RowCache>()) {
    ChatScreenState* state = &screen;
    replyParents_ = std::make_unique<ReplyParentCache>(
        [state](const QString& id) -> std::optional<chat::Message> {
            // A reply names its parent by id alone: only a row of this conversation is read.
            std::optional<chat::Message> row = state->selection_->storedMessage(id);
            if (!row || row->conversationId != state->currentChatId_) return std::nullopt;
            return row;
        },
        screen.host_.frames,
        [this]() {
            if (model_ && s_.screen_.alive()) onWindowChanged();
        });
    // Before the view hears of the reset, so it rebuilds with the rows held.
    QObject::connect(&rows, &QAbstractItemModel::modelAboutToBeReset, &rows, [this]() {
        if (!placementExpected_ || rowsAwaitPlacing_) return;
        rowsAwaitPlacing_ = true;
        Q_EMIT s_.rowsAwaitPlacingChanged();
    });
}
ChatScreenWindow::~ChatScreenWindow() = default;

void ChatScreenWindow::placementDone() {
    placementExpected_ = false;
    if (!rowsAwaitPlacing_) return;
    rowsAwaitPlacing_ = false;
    Q_EMIT s_.rowsAwaitPlacingChanged();
}

void ChatScreenWindow::addMessageActions(BubbleActions& actions, QPointer<ChatScreenState> self) const {
    actions.openMenu = [self](const chat::Message& m, bool isMe, QRectF bubble, QSizeF overlay, BubbleCorners hole) {
        if (self) self->actions_.openMenu(m, isMe, bubble, overlay, hole);
    };
    if (s_.actions_.reactionsOffered())
        actions.react = [self](const QString& messageId, const QString& emoji) {
            if (self) self->actions_.react(messageId, emoji);
        };
    actions.loadReactorNames = [self](QStringList userIds) {
        return ChatScreenMessageActions::reactorNames(self, std::move(userIds));
    };
    actions.showReactors = [self](ReactorsRequest request) {
        if (self) self->actions_.reactors().show(std::move(request));
    };
    actions.replyTapped = [self](const QString& quotedId) {
        if (self) self->jump_.scrollToMessage(quotedId);
    };
    actions.startChat = [self](const QString& messageId, const QString& name, const QString& username) {
        if (self) self->actions_.startChat(messageId, VelmUserRef{name, username});
    };
    actions.userShareLabel = s_.services_.userShareLabel;
    actions.sharedUserState = [self](const QString& messageId) -> QObject* {
        return self ? self->actions_.sharedUser(messageId) : nullptr;
    };
    actions.openFile = s_.services_.messageActions.openFile;
    actions.forwardImage = [self](const chat::Message& m, const QString& imagePath) {
        if (self) self->selection_->forwardOne(m, imagePath);
    };
    actions.forwardMessage = [self](const chat::Message& m) {
        if (self) self->selection_->forwardOne(m);
    };
    actions.dialogs = s_.host_.dialogs;
    actions.viewOnceConsumed = [self](const QString& messageId) {
        if (self) self->actions_.consumeViewOnce(messageId);
    };
    actions.openGallery = [self](const QString& messageId, const QString& conversationId) {
        if (self) self->openMediaGallery(messageId, conversationId);
    };
    core::ProviderScope* scope = &s_.host_.scope;
    actions.expiringSoonMark = [scope](const chat::Message& m, QObject* owner) -> QObject* {
        return new ExpiringSoonMark(*scope, ExpiringSoonKey{m.conversationId, m.createdAt.millisecondsSinceEpoch()},
                                    owner);
    };
}

ReplyQuote ChatScreenWindow::replyQuoteOf(const ChatRenderModel& model, const chat::Message& replying,
                                          const std::optional<QString>& own, bool group) {
    const QString& quotedId = *replying.replyToMessageId;
    const chat::Message* quoted = nullptr;
    if (auto it = model.storedById.constFind(quotedId); it != model.storedById.constEnd()) quoted = &*it;
    else if (auto at = model.indexById.constFind(quotedId); at != model.indexById.constEnd())
        quoted = &model.messages[size_t(*at)];
    else quoted = replyParents_->find(quotedId);
    return replyQuote(replying, quoted, ReplyQuoteContext{own, group, &s_.membership_.groupSenderNames, s_.title()});
}

void ChatScreenWindow::openLongMessage(const LongMessageView& view) {
    longMessageText = view.text;
    longMessageForeground = view.foreground;
    longMessageBackground = view.background;
    longMessageRightToLeft = view.rightToLeft;
    longMessageLinkTap_ = view.linkTapped;
    s_.actions_.longMessage().setText(longMessageText);
    Q_EMIT s_.changed();
}

void ChatScreenWindow::longMessageLinkActivated(const QString& href) const {
    if (!longMessageText.isEmpty() && longMessageLinkTap_) longMessageLinkTap_(href);
}

void ChatScreenWindow::closeLongMessage() {
    if (longMessageText.isEmpty()) return;
    longMessageText.clear();
    longMessageLinkTap_ = nullptr;
    Q_EMIT s_.changed();
}

void ChatScreenWindow::subscribeMessages() {
    s_.page_ = s_.host_.scope.listen(chat::paginatedMessagesProvider(*s_.currentChatId_));
    s_.page_.onChange([this]() { onWindowChanged(); });
    model_.reset();
    onWindowChanged();
}

bool ChatScreenWindow::atBottom() const {
    if (!newestLoaded()) return false;
    auto scroll = s_.scroll_ ? s_.scroll_.value() : nullptr;
    return !scroll || scroll->state().isAtBottom;
}

bool ChatScreenWindow::newestLoaded() const { return !pageHasNewer_; }

const ChatRenderModel& ChatScreenWindow::renderModel() {
    chat::MessageList stored = core::emptySharedList<chat::Message>();
    if (s_.page_)
        if (auto page = s_.page_.value()) {
            stored = page->state().messages;
            pageHasNewer_ = page->state().hasNewer;
        }
    std::shared_ptr<chat::PendingMessages> pending = s_.pending_ ? s_.pending_.value() : nullptr;
    chat::MessageList pendingList = pending ? pending->state() : core::emptySharedList<chat::Message>();
    const void* frozen = frozenMessages_ ? static_cast<const void*>(&*frozenMessages_) : nullptr;
    if (model_ && modelStored_ == stored && modelPending_ == pendingList && modelFrozen_ == frozen) return *model_;

    std::vector<chat::Message> unconfirmed;
    // Unconfirmed sends sit above the newest row: not in a window that ends before it.
    if (pending && newestLoaded()) {
        const std::vector<chat::Message> merged = pending->combineWithDbMessages(*stored);
        unconfirmed.assign(merged.begin() + qsizetype(stored->size()), merged.end());
    }
    model_ = buildChatRenderModel(*stored, unconfirmed, s_.currentChatId_, s_.config_.contactId, frozenMessages_);
    model_->pendingMediaCaptions = pendingMediaCaptions(*pendingList);
    modelStored_ = stored;
    modelPending_ = pendingList;
    modelFrozen_ = frozen;
    return *model_;
}

void ChatScreenWindow::onWindowChanged() {
    if (!s_.screen_.alive()) return;
    // A view that reacts to the rows at once may report back inside the update: that one
    // runs right after, never inside it.
    if (updatingWindow_) {
        windowChangedAgain_ = true;
        return;
    }
    updatingWindow_ = true;
    do {
        windowChangedAgain_ = false;
        updateWindow();
    } while (windowChangedAgain_ && s_.screen_.alive());
    updatingWindow_ = false;
}

void ChatScreenWindow::updateWindow() {
    runMessageWindowScans();
    renderModel();
    s_.reading_.tryLockUnreadDivider();
    s_.reading_.maybeScheduleUnreadScroll();
    if (s_.opening_.initialScrollPending && !model_->displayItems.empty()) {
        s_.opening_.initialScrollPending = false;
        if (!s_.config_.scrollToMessageId && s_.opening_.unreadCountAtOpen < 1) {
            s_.reading_.anchorRestoreRunning = true;
            core::start(ChatScreenReadingPosition::restoreAnchor(QPointer<ChatScreenState>(&s_)),
                        QStringLiteral("chat anchor restore"));
        }
    }
    rebuildRows();
    Q_EMIT s_.changed();
}

void ChatScreenWindow::runMessageWindowScans() {
    if (!s_.page_) return;
    auto page = s_.page_.value();
    if (!page) return;
    const chat::MessageList stored = page->state().messages;
    pageHasNewer_ = page->state().hasNewer;
    if (stored == scannedStored_ && scannedGroup_ == s_.isGroupChat()) return;
    scannedStored_ = stored;
    scannedGroup_ = s_.isGroupChat();
    s_.membership_.scheduleGroupSenderHydration(*stored);
    detectNewIncoming(*stored);
    s_.aids_.detect();
}

void ChatScreenWindow::detectNewIncoming(const std::vector<chat::Message>& stored) {
    // A window away from the newest rows surfaces no arrival and holds none back; back at
    // them it starts afresh.
    if (!newestLoaded()) {
        newestMessageId_.reset();
        frozenMessages_.reset();
        unseenBoundaryMessageId.reset();
        unseenBoundaryRevealed_ = false;
        return;
    }
    if (stored.empty()) return;
    const QString newest = stored.front().id;
    if (!newestMessageId_) {
        // The first window never counts.
        newestMessageId_ = newest;
        return;
    }
    if (newest == *newestMessageId_) return;
    const QString previous = *newestMessageId_;
    newestMessageId_ = newest;
    // The newest row was deleted: an older one is newest now, and nothing arrived.
    if (model_) {
        const auto shown = model_->indexById.find(previous);
        if (shown != model_->indexById.end() &&
            stored.front().sequenceNumber <= model_->messages[size_t(*shown)].sequenceNumber)
            return;
    }
    MessageContextMenu::dismissOpen();
    if (atBottom()) {
        // The list does not move by itself for a row added below what it shows, when the
        // newest row was only partly in view: the arrival is brought fully into view.
        scrollToBottom(false);
        return;
    }
    if (!frozenMessages_) frozenMessages_ = model_ ? model_->messages : std::vector<chat::Message>{};
    if (!unseenBoundaryMessageId) unseenBoundaryMessageId = previous;
    const bool own = stored.front().senderId == s_.services_.currentUserId().value_or(QString());
    const ScreenScope::Guard guard = s_.screen_.guard();
    QPointer<ChatScreenState> self(&s_);
    s_.host_.frames.endOfFrame([self, guard, own]() {
        if (!alive(self, guard)) return;
        if (own) {
            // The user's own message, from this device or another, shows at once.
            self->window_.frozenMessages_.reset();
            self->window_.unseenBoundaryMessageId.reset();
            self->window_.unseenBoundaryRevealed_ = false;
        } else {
            ++self->window_.unseenIncomingCount;
        }
        self->window_.onWindowChanged();
    });
}

BubbleTheme ChatScreenWindow::bubbleTheme() {
    if (!bubblePreset_) {
        bubblePreset_ = s_.host_.scope.listen(outgoingBubblePresetNotifierProvider);
        bubblePreset_.onChange([this]() {
            if (model_) rebuildRows();
        });
    }
    BubbleTheme theme;
    theme.dark = dark_;
    theme.scheme = dark_ ? AppTheme::dark() : AppTheme::light();
    theme.windowWidth = viewWidth_;
    theme.presetName = bubblePreset_.value()->state();
    if (const auto pair = OutgoingBubblePresets::pair(theme.presetName, dark_))
        theme.preset = OutgoingPreset{pair->background, pair->foreground};
    return theme;
}

void ChatScreenWindow::rebuildRows() {
    const ChatRenderModel& model = *model_;
    const std::optional<QString> own = s_.services_.currentUserId();
    const bool group = s_.isGroupChat();
    const int divider = s_.opening_.unreadCountAtOpen > 0
                            ? unread_divider::bannerIndex(model.displayItems, s_.opening_.unreadCountAtOpen,
                                                          s_.reading_.unreadDividerMessageId)
                            : -1;
    const BubbleTheme theme = bubbleTheme();
    const QString width = QString::number(qRound(viewWidth_));
    QPointer<ChatScreenState> self(&s_);

    RowGlobals globals{dark_,
                       width,
                       theme.presetName.value_or(QString()),
                       group,
                       own,
                       s_.actions_.reactionsAllowed(),
                       s_.actions_.reactionsOffered(),
                       group ? s_.membership_.groupSenderNames : QHash<QString, QString>()};
    if (rowCache_->globals != globals) rowCache_->rows.clear();
    rowCache_->globals = std::move(globals);
    QHash<QString, BuiltRow> built;
    built.reserve(qsizetype(model.displayItems.size()));

    std::vector<ChatRowInput> inputs;
    inputs.reserve(model.displayItems.size());
    QStringList unnamedMentions;
    const auto& items = model.displayItems;
    const std::optional<QString>& highlighted = s_.actions_.highlightedId();
    for (size_t i = 0; i < items.size(); ++i) {
        const chat::Message& m = items[i].primaryMessage();
        const bool system = m.type == QLatin1String("system") || m.isSystemMessage;
        const chat::Message* older = i + 1 < items.size() ? &items[i + 1].messages.front() : nullptr;
        const chat::Message* newer = i > 0 ? &items[i - 1].primaryMessage() : nullptr;
        const QString key = QStringLiteral("display_") + m.id;

        RowBasis basis;
        basis.messages = items[i].messages;
        if (older) basis.older = *older;
        if (newer) basis.newer = *newer;
        // "Today" becomes "Yesterday" at midnight: the label is asked every time.
        if (!older || formatDateSeparator(older->createdAt) != formatDateSeparator(m.createdAt))
            basis.daySeparator = formatDateSeparator(m.createdAt);
        basis.unreadDivider = int(i) == divider;
        basis.accentBar = unseenBoundaryMessageId && older && items[i + 1].contains(*unseenBoundaryMessageId) &&
                          !items[i].grouped;
        basis.highlighted = highlighted && items[i].contains(*highlighted);
        basis.viewOnceConsumed = s_.actions_.locallyDeletedMessageIds().contains(m.id);
        const bool isMe = own && m.senderId == *own;
        if (group && !isMe) basis.senderName = s_.membership_.groupSenderNames.value(m.senderId, memberLabel());
        if (m.replyToMessageId) basis.quote = replyQuoteOf(model, m, own, group);
        basis.threadReplyCount = s_.replyCountOf(m.id);
        for (const chat::Message& shown : items[i].messages) {
            if (shown.type != QLatin1String("image") && shown.type != QLatin1String("video")) continue;
            if (!shown.content.value_or(QString()).trimmed().isEmpty()) continue;
            if (auto caption = model.pendingMediaCaptions.constFind(shown.id); caption != model.pendingMediaCaptions.constEnd())
                basis.storedCaptions.insert(shown.id, *caption);
        }
        if (auto kept = rowCache_->rows.find(key); kept != rowCache_->rows.end() && kept->basis == basis) {
            std::shared_ptr<const std::function<QObject*()>> make = kept->makeBubble;
            inputs.push_back(ChatRowInput{key, kept->signature, basis.daySeparator, basis.unreadDivider,
                                          [make]() { return (*make)(); }});
            built.insert(key, std::move(*kept));
            continue;
        }
        ++rowsBuilt_;
        auto sameSender = [&](const chat::Message* n) {
            return !system && n && n->type != QLatin1String("system") && !n->isSystemMessage &&
                   n->senderId == m.senderId;
        };

        MessageBubbleParams p;
        p.message = m;
        p.isMe = isMe;
        p.isGroup = group;
        p.currentUserId = own;
        p.joinsPrevious = sameSender(older);
        p.joinsNext = sameSender(newer);
        p.senderName = basis.senderName;
        if (group && !system) p.senderAccentColor = group_sender_color::groupSenderAccentColor(m.senderId, dark_);
        if (group && m.type == QLatin1String("text")) {
            for (const QString& id : chat::mention_parser::mentionedUserIds(m.content.value_or(QString()))) {
                if (id == QLatin1String("all")) continue;
                if (s_.membership_.groupSenderNames.contains(id))
                    p.mentionNames.insert(id, s_.membership_.groupSenderNames.value(id));
                else
                    unnamedMentions << id;
            }
        }
        p.showAccentBar = basis.accentBar;
        if (items[i].grouped) {
            p.runMessages.assign(items[i].messages.rbegin(), items[i].messages.rend());
            // The run's time, sender and star stand in one bar above its tiles.
            p.useExternalGroupTimeBar = true;
        }
        for (const chat::Message& shown : items[i].messages)
            if (auto position = getMediaGroupPosition(shown, model.indexById.value(shown.id, -1), model.messages))
                p.mediaGroupPositions.insert(shown.id, *position);
        if (group && system) p.groupSenderNames = s_.membership_.groupSenderNames;
        if (basis.quote) {
            p.replySenderName = basis.quote->senderName;
            p.replyMediaPath = basis.quote->mediaPath;
            p.replyMessageType = basis.quote->type;
        }
        p.threadReplyCount = basis.threadReplyCount;
        auto isNotice = [](const chat::Message* n) { return n && (n->type == QLatin1String("system") || n->isSystemMessage); };
        p.systemNoticeAbove = system && isNotice(older);
        p.systemNoticeBelow = system && isNotice(newer);
        p.isViewOnceConsumed = basis.viewOnceConsumed;
        p.storedCaptions = basis.storedCaptions;
        p.isHighlighted = basis.highlighted;

        QStringList sig{m.id,
                        m.status,
                        m.content.value_or(QString()),
                        m.failureReason.value_or(QString()),
                        m.encryptionError.value_or(QString()),
                        QString::number(m.isEdited),
                        QString::number(m.isStarred),
                        QString::number(m.isDeleted),
                        QString::number(p.joinsPrevious),
                        QString::number(p.joinsNext),
                        p.senderName.value_or(QString()),
                        QString::number(p.showAccentBar),
                        QString::number(dark_),
                        theme.presetName.value_or(QString()),
                        width,
                        QStringList(p.mentionNames.values()).join(QLatin1Char(',')),
                        m.type,
                        m.mediaPath.value_or(QString()),
                        m.videoThumbnailPath.value_or(QString()),
                        m.replyPreview.value_or(QString()),
                        p.replySenderName.value_or(QString()),
                        p.replyMediaPath.value_or(QString()),
                        p.replyMessageType.value_or(QString()),
                        QString::number(p.threadReplyCount),
                        runSignature(p.runMessages),
                        media_bubble_rules::transferSignature(m),
                        QStringList(p.groupSenderNames.values()).join(QLatin1Char(',')),
                        m.reactions,
                        QString::number(m.isAnnouncement),
                        QString::number(p.isHighlighted),
                        QString::number(p.systemNoticeAbove) + QString::number(p.systemNoticeBelow),
                        QString::number(s_.actions_.reactionsAllowed()),
                        QString::number(p.isViewOnceConsumed),
                        QStringList(p.storedCaptions.values()).join(QLatin1Char(','))};
        BubbleActions actions;
        // A GIF or a contact card goes out again as what it is, not as the text of its content.
        const QString resendType = m.type == u"gif" || m.type == u"contact" ? m.type : QStringLiteral("text");
        actions.resendText = [self, resendType](const QString& content, const QString& conversationId,
                                                const QString& messageId) {
            if (self) self->sending_.resendFailed(content, conversationId, messageId, resendType);
        };
        // The tapped message: in a run of pictures, the tile's own.
        std::vector<chat::Message> tappable = p.runMessages;
        tappable.push_back(m);
        actions.reencryptInPlace = [self, tappable](const QString& messageId) -> QCoro::Task<bool> {
            if (!self) return answered(false);
            for (const chat::Message& candidate : tappable) {
                if (candidate.id == messageId) return self->sending_.resendUndecryptable(candidate);
            }
            return answered(false);
        };
        actions.readMore = [self](const LongMessageView& view) {
            if (self) self->window_.openLongMessage(view);
        };
        addMessageActions(actions, self);
        if (p.threadReplyCount >= 1)
            actions.openThread = [self, id = m.id]() {
                if (self) self->openReplyThread(id);
            };
        if (group)
            actions.mentionTapped = [self](const QString& userId) {
                if (self) self->handleMentionTap(userId);
            };
        SnackBarHost* snacks = &s_.host_.snackBars;
        if (QPointer<DialogService> dialogs = s_.host_.dialogs) {
            QPointer<SnackBarHost> bars(snacks);
            actions.linkTapped = [dialogs, bars](const QString& link) {
                if (dialogs)
                    core::start(handleLinkTap(link, dialogs, bars, launchWithDesktop), QStringLiteral("chat link"));
            };
            actions.explainCleanedLinks = [dialogs]() {
                if (dialogs) showCleanedForPrivacyInfoDialog(dialogs);
            };
        }
        auto make = std::make_shared<const std::function<QObject*()>>([p, theme, actions, snacks]() -> QObject* {
            return new MessageBubbleViewModel(p, theme, actions, snacks);
        });
        const QString signature = sig.join(QChar(0x1F));
        inputs.push_back(ChatRowInput{key, signature, basis.daySeparator, basis.unreadDivider, [make]() { return (*make)(); }});
        built.insert(key, BuiltRow{std::move(basis), signature, std::move(make)});
    }
    rowCache_->rows = std::move(built);
    rows.apply(std::move(inputs));
    if (!unnamedMentions.isEmpty()) s_.membership_.lookUpMentionedNames(unnamedMentions);
}

void ChatScreenWindow::maybeLoadPages(int smallestIndex, int largestIndex) {
    if (!s_.currentChatId_ || !s_.page_ || !model_) return;
    auto page = s_.page_.value();
    if (!page) return;
    // A window just read around a jump's row shows its head until the list is sent to the
    // row: pages read meanwhile would slide the row out of it.
    if (s_.jump_.isJumping() || s_.reading_.anchorRestoreRunning) return;
    if (page->state().hasNewer && smallestIndex < kNearOldestItems)
        core::start(page->loadNewer(), QStringLiteral("chat newer page"));
    const int count = int(model_->displayItems.size());
    if (count == 0 || largestIndex < count - kNearOldestItems) return;
    if (!page->state().hasMore || page->state().isLoadingMore) return;
    Logger::debug(QStringLiteral("📜 PAGINATION: Near end (visible=") + QString::number(largestIndex) +
                  QStringLiteral(", total=") + QString::number(count) + QStringLiteral("), loading more"));
    core::start(QStringLiteral("chat older page"), [&page] { return page->loadMore(); });
}

void ChatScreenWindow::reportPositions(const QVariantList& reported) {
    const core::ActivityScope activity(QStringLiteral("chat list positions"));
    std::vector<chat::ItemPosition> next;
    for (const QVariant& entry : reported) {
        const QVariantList p = entry.toList();
        if (p.size() < 3) continue;
        next.push_back(chat::ItemPosition{p[0].toInt(), p[1].toDouble(), p[2].toDouble()});
    }
    positions = next;
    if (auto scroll = s_.scroll_.value()) scroll->state().itemPositionsListener->setPositions(next);
    s_.aids_.positionsChanged();
    if (next.empty() || !model_ || model_->displayItems.empty()) return;

    int largest = next.front().index;
    int smallest = largest;
    for (const auto& p : next) {
        largest = std::max(largest, p.index);
        smallest = std::min(smallest, p.index);
    }
    maybeLoadPages(smallest, largest);

    // The floating date of the lowest fully shown row, hidden at the newest row.
    QString header = floatingHeader.state().floatingHeaderText;
    bool newestShown = false;
    for (const auto& p : next) newestShown = newestShown || (p.index == 0 && p.itemLeadingEdge >= -0.1);
    newestShown = newestShown && newestLoaded();
    if (newestShown) {
        header.clear();
    } else {
        const chat::ItemPosition* lowest = nullptr;
        for (const auto& p : next)
            if (p.itemLeadingEdge >= 0 && (!lowest || p.itemLeadingEdge < lowest->itemLeadingEdge)) lowest = &p;
        if (lowest && lowest->index < int(model_->displayItems.size()))
            header = formatDateSeparator(model_->displayItems[size_t(lowest->index)].primaryMessage().createdAt);
    }

    const bool bottom = atBottom();
    // What arrives while the list shows older rows lands below the visible area: unread.
    if (s_.currentChatId_ && listIsAttached) chat::ActiveChatManager::instance().setShowsNewest(*s_.currentChatId_, bottom);
    const bool button = app::showScrollToBottom(next, bottom, unseenIncomingCount) || !newestLoaded();
    bool dirty = header != floatingHeader.state().floatingHeaderText || button != showScrollToBottom;
    floatingHeader.updateFloatingHeaderDirect(!header.isEmpty(), header);
    showScrollToBottom = button;

    if (bottom &&
        (unseenIncomingCount != 0 || frozenMessages_ || (unseenBoundaryMessageId && !unseenBoundaryRevealed_))) {
        const bool held = unseenIncomingCount != 0 || frozenMessages_;
        unseenIncomingCount = 0;
        frozenMessages_.reset();
        if (unseenBoundaryMessageId) unseenBoundaryRevealed_ = true;
        onWindowChanged();
        dirty = false;
        // The arrivals held back are on screen now.
        if (held && s_.screen_.alive()) s_.opening_.markChatAsRead();
    } else if (!bottom && unseenBoundaryMessageId && unseenBoundaryRevealed_) {
        unseenBoundaryMessageId.reset();
        unseenBoundaryRevealed_ = false;
        onWindowChanged();
        dirty = false;
    }
    s_.reading_.persistAnchorFromLayout();
    if (dirty) Q_EMIT s_.changed();
}

void ChatScreenWindow::scrollOffsetChanged(double delta) {
    if (std::abs(delta) > 0.5) userHasScrolled_ = true;
    if (std::abs(delta) > 5 && !s_.jump_.isJumping()) s_.actions_.clearHighlight();
}

void ChatScreenWindow::dropFrozenSnapshot() {
    frozenMessages_.reset();
    onWindowChanged();
}

void ChatScreenWindow::listAttached(bool attached) {
    leftShownJustNow = listIsAttached && !attached && chat::ActiveChatManager::instance().windowActive();
    if (leftShownJustNow) {
        QPointer<ChatScreenState> self(&s_);
        leftShownReset_ = core::clock().singleShot(0, [self] {
            if (self) self->window_.leftShownJustNow = false;
        });
    }
    listIsAttached = attached;
    // A list let go in the middle of its scroll to a jump's row never says the scroll ended.
    if (!attached) s_.jump_.setListScrolling(false);
    // The split view keeps several views alive: auto-play follows the one on screen.
    if (attached) s_.setupVoiceAutoPlay();
    else s_.clearVoiceAutoPlay();
    // The gallery belongs to the view it was opened over: a kept view shown again opens
    // without it.
    if (!attached && s_.gallery_) s_.gallery_->close();
    // A view kept for later in the split view is not the open chat while it is not drawn.
    if (s_.currentChatId_) {
        if (attached) chat::ActiveChatManager::instance().pushActive(*s_.currentChatId_);
        else chat::ActiveChatManager::instance().popActive(*s_.currentChatId_);
    }
    // A kept view shown again with messages unread is opened again for them: they get the
    // "New messages" divider and the list goes to it, then they are read.
    if (attached && s_.currentChatId_ && s_.opening_.unreadCountLoaded) {
        const std::optional<chat::Chat> row = s_.services_.chatRow(*s_.currentChatId_);
        if (row && row->unreadCount > 0) {
            s_.reading_.reset();
            s_.opening_.unreadCountAtOpen = int(row->unreadCount);
            s_.opening_.markChatAsRead();
            if (model_) onWindowChanged();
        }
    }
    auto scroll = s_.scroll_.value();
    if (!scroll) return;
    if (attached) scroll->state().itemScrollController->attach(&s_);
    else scroll->state().itemScrollController->detach();
}

void ChatScreenWindow::scrollToBottom(bool animated) {
    const ScreenScope::Guard guard = s_.screen_.guard();
    QPointer<ChatScreenState> self(&s_);
    if (!newestLoaded()) {
        core::start(returnToNewest(self), QStringLiteral("chat back to the newest rows"));
        return;
    }
    s_.host_.frames.afterNextFrame([self, guard, animated]() {
        if (!alive(self, guard)) {
            Logger::warning(QStringLiteral("⚠️ ScrollToBottom: Widget disposed, skipping scroll"));
            return;
        }
        if (auto scroll = self->scroll_.value()) scroll->scrollToBottom(animated);
        if (self->currentChatId_) {
            self->reading_.forgetPersistedAnchor();
            scroll_anchor::clear(*self->currentChatId_);
        }
    });
}

QCoro::Task<> ChatScreenWindow::returnToNewest(QPointer<ChatScreenState> self) {
    const ScreenScope::Guard guard = self->screen_.guard();
    auto page = self->page_ ? self->page_.value() : nullptr;
    if (!page) co_return;
    auto reading = page->loadUpToCount(chat::PaginatedMessagesNotifier::kPageSize);
    co_await std::move(reading);
    if (!alive(self, guard) || !self->window_.newestLoaded()) co_return;
    self->window_.scrollToBottom(false);
}

void ChatScreenWindow::setDark(bool dark) {
    if (dark_ == dark) return;
    dark_ = dark;
    if (model_) rebuildRows();
}

void ChatScreenWindow::setViewWidth(qreal width) {
    if (width <= 0 || qAbs(width - viewWidth_) < 1) return;
    MessageContextMenu::dismissOpen();
    viewWidth_ = width;
    if (model_) rebuildRows();
}

qint64 ChatScreenWindow::nextOptimisticSequenceNumber() const {
    if (!model_ || model_->messages.empty()) return 1;
    qint64 largest = model_->messages.front().sequenceNumber;
    for (const chat::Message& m : model_->messages) largest = std::max(largest, m.sequenceNumber);
    return largest + 1;
}

QString ChatScreenWindow::messageArea() const {
    auto page = s_.page_ ? s_.page_.value() : nullptr;
    const bool hasRows = rows.rowCount() > 0;
    if (page && page->state().isLoading && !hasRows) return QStringLiteral("loading");
    if (s_.opening_.anchorWarmupActive) return QStringLiteral("warmup");
    if (page && page->state().error) return QStringLiteral("error");
    if (!hasRows) return QStringLiteral("empty");
    return QStringLiteral("list");
}

QString ChatScreenWindow::errorText() const {
    auto page = s_.page_ ? s_.page_.value() : nullptr;
    if (!page || !page->state().error) return {};
    return QStringLiteral("Error loading messages: ") + *page->state().error;
}

bool ChatScreenWindow::loadingOlder() const {
    auto page = s_.page_ ? s_.page_.value() : nullptr;
    return page && page->state().isLoadingMore;
}

QString ChatScreenWindow::unseenBadge() const {
    if (unseenIncomingCount <= 0) return {};
    return unseenIncomingCount > 9 ? QStringLiteral("9+") : QString::number(unseenIncomingCount);
}

}  // namespace velm::app
