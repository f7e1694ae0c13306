#include "velm_rodavuz/screens/home/main_screen.h"

#include "velm_rodavuz/screens/calls/missed_call_badge.h"
#include "velm_rodavuz/screens/home/contacts_attention.h"
#include "velm_rodavuz/screens/home/desktop_layout.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/utils/responsive_helper.h"

#include <QVariantMap>

#include <algorithm>

namespace velm::app {

struct MainScreen::Section {
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();
    ScreenInstance instance;
    ~Section() {
        if (owner) owner.release()->deleteLater();
    }
};

namespace {

struct SectionInfo {
    NavIconType type;
    const char* typeName;
    const char* label;
    const char* screen;
};

const SectionInfo kSections[] = {
    {NavIconType::chat, "chat", "Chat", "ChatListScreen"},
    {NavIconType::calendar, "calendar", "Calendar", "CalendarScreen"},
    {NavIconType::students, "students", "Students", "studentList"},
};

const QUrl kDesktopLayoutView(QStringLiteral("qrc:/velm/qml/shell/DesktopLayout.qml"));

}  // namespace

MainScreen::MainScreen(ParentStatus& parentStatus, Navigator& navigator, core::ProviderScope* scope,
                       TargetPlatform platform, QObject* parent)
    : QObject(parent), parentStatus_(parentStatus), navigator_(navigator), scope_(scope), platform_(platform) {
    lastSection_ = sectionCount() - 1;
    connect(&parentStatus_, &ParentStatus::changed, this, &MainScreen::onParentChanged);
    if (desktop()) desktopLayout_ = std::make_unique<DesktopLayout>(scope_);
    auto* attention = new ContactsAttention(this);
    connect(attention, &ContactsAttention::changed, this, [this, attention]() { setContactsAttention(attention->on()); });
    setContactsAttention(attention->on());
    MissedCallBadge& missed = MissedCallBadge::instance();
    missed.start();
    connect(&missed, &MissedCallBadge::hasUnseenChanged, this, &MainScreen::changed);
}

MainScreen::~MainScreen() {
    retireDesktopLayout();
}

void MainScreen::retireDesktopLayout() {
    if (!desktopLayout_) return;
    desktopLayout_->retire();
    desktopLayout_.release()->deleteLater();
}

bool MainScreen::isParent() const { return parentStatus_.isParent(); }

bool MainScreen::desktop() const { return ResponsiveHelper::shouldShowDesktopLayout(width_, platform_); }

void MainScreen::setWindowWidth(double width) {
    // A view not laid out yet reports no width: taking it would drop the desktop layout and
    // build the narrow list, only to build the desktop one again a moment later.
    if (width <= 0 || width == width_) return;
    const bool wasDesktop = desktop();
    width_ = width;
    if (desktop() != wasDesktop) {
        // The split view's selection and views live only as long as the desktop layout.
        // The old one may still be drawn this frame.
        retireDesktopLayout();
        if (desktop()) desktopLayout_ = std::make_unique<DesktopLayout>(scope_);
        Q_EMIT sectionsChanged();
    }
    Q_EMIT changed();
}

void MainScreen::onParentChanged() {
    // Without the school sections an index past the conversations would select nothing.
    const int last = sectionCount() - 1;
    if (last != lastSection_) {
        lastSection_ = last;
        Q_EMIT sectionsChanged();
    }
    selectedIndex_ = std::min(selectedIndex_, last);
    desktopSelectedIndex_ = std::min(desktopSelectedIndex_, last);
    Q_EMIT changed();
}

QObject* MainScreen::sectionModel(NavIconType type, bool onDesktop) const {
    if (type == NavIconType::chat && onDesktop) return desktopLayout_.get();
    // The school screens are the same on both layouts.
    const bool layoutKey = type == NavIconType::chat ? onDesktop : false;
    auto& slot = screens_[{int(type), layoutKey}];
    if (!slot) {
        slot = std::make_unique<Section>();
        const SectionInfo& info = kSections[int(type)];
        QVariantMap args;
        if (type == NavIconType::chat) args.insert(QStringLiteral("mode"), QStringLiteral("narrow"));
        slot->instance = ScreenRegistry::create(ScreenRequest{QString::fromLatin1(info.screen), args, {}}, slot->owner.get());
    }
    return slot->instance.model;
}

QVariantList MainScreen::sections() const {
    QVariantList out;
    const bool onDesktop = desktop();
    for (int i = 0; i < sectionCount(); ++i) {
        const SectionInfo& info = kSections[i];
        QObject* model = sectionModel(info.type, onDesktop);
        QUrl source = kDesktopLayoutView;
        if (!(info.type == NavIconType::chat && onDesktop)) {
            const bool layoutKey = info.type == NavIconType::chat ? onDesktop : false;
            source = screens_.at({int(info.type), layoutKey})->instance.source;
        }
        out << QVariantMap{{"type", QString::fromLatin1(info.typeName)},
                           {"label", QString::fromLatin1(info.label)},
                           {"source", source},
                           {"model", QVariant::fromValue(model)}};
    }
    return out;
}

void MainScreen::setContactsAttention(bool attention) {
    if (attention == contactsAttention_) return;
    contactsAttention_ = attention;
    Q_EMIT changed();
}

void MainScreen::select(int index) {
    if (index < 0 || index >= sectionCount() || index == selectedIndex_) return;
    selectedIndex_ = index;
    Q_EMIT changed();
}

void MainScreen::selectDesktop(int index) {
    if (index < 0 || index >= sectionCount() || index == desktopSelectedIndex_) return;
    desktopSelectedIndex_ = index;
    Q_EMIT changed();
}

void MainScreen::openContacts() { navigator_.push(QStringLiteral("FriendsScreen")); }
void MainScreen::openCalls() { navigator_.push(QStringLiteral("CallsScreen")); }
bool MainScreen::missedCalls() const { return MissedCallBadge::instance().hasUnseen(); }
void MainScreen::openSettings() { navigator_.push(QStringLiteral("SettingsScreen")); }

}  // namespace velm::app
