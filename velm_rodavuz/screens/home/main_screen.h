#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <map>
#include <memory>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class DesktopLayout;
enum class TargetPlatform;
class Navigator;
class ParentStatus;

enum class NavIconType { chat, calendar, students };

// The home screen: the conversations and, for parents, Calendar and Students. On the
// desktop layout a rail with Contacts and Settings beside the selected section (the
// conversations as the split view); on narrow layouts a bottom tab bar, or the
// conversation list alone when there is only one section.
class MainScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isParent READ isParent NOTIFY changed)
    Q_PROPERTY(bool desktop READ desktop NOTIFY changed)
    Q_PROPERTY(bool showTabBar READ showTabBar NOTIFY changed)
    Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY changed)
    Q_PROPERTY(QVariantList sections READ sections NOTIFY sectionsChanged)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
    Q_PROPERTY(int desktopSelectedIndex READ desktopSelectedIndex NOTIFY changed)
    Q_PROPERTY(bool contactsAttention READ contactsAttention NOTIFY changed)
    Q_PROPERTY(bool missedCalls READ missedCalls NOTIFY changed)

public:
    MainScreen(ParentStatus& parentStatus, Navigator& navigator, core::ProviderScope* scope,
               TargetPlatform platform, QObject* parent = nullptr);
    ~MainScreen() override;

    bool isParent() const;
    bool desktop() const;
    bool showTabBar() const { return !desktop() && isParent(); }
    double windowWidth() const { return width_; }
    void setWindowWidth(double width);
    // {"type", "label", "source", "model"} per section of the layout in force.
    QVariantList sections() const;
    int sectionCount() const { return isParent() ? 3 : 1; }
    int selectedIndex() const { return selectedIndex_; }
    int desktopSelectedIndex() const { return desktopSelectedIndex_; }
    bool contactsAttention() const { return contactsAttention_; }
    bool missedCalls() const;
    // Incoming friend requests, pending group invitations or an unseen missed call.
    void setContactsAttention(bool attention);
    // The split view while the desktop layout is in force.
    DesktopLayout* desktopLayout() const { return desktopLayout_.get(); }

    // Selecting the selected section again changes nothing.
    Q_INVOKABLE void select(int index);
    Q_INVOKABLE void selectDesktop(int index);
    Q_INVOKABLE void openContacts();
    Q_INVOKABLE void openCalls();
    Q_INVOKABLE void openSettings();

Q_SIGNALS:
    void changed();
    // The list of sections or their screens changed (layout or parent flag).
    void sectionsChanged();

private:
    struct Section;
    void onParentChanged();
    QObject* sectionModel(NavIconType type, bool desktop) const;

    ParentStatus& parentStatus_;
    // Hands the split view to a later delete, no longer listening for selections.
    void retireDesktopLayout();

    Navigator& navigator_;
    core::ProviderScope* scope_;
    TargetPlatform platform_;
    double width_ = 1280;
    int selectedIndex_ = 0;
    int desktopSelectedIndex_ = 0;
    bool contactsAttention_ = false;
    int lastSection_ = 0;
    std::unique_ptr<DesktopLayout> desktopLayout_;
    // Section screens stay alive while hidden; keyed by type and layout.
    mutable std::map<std::pair<int, bool>, std::unique_ptr<Section>> screens_;
};

}  // namespace velm::app
