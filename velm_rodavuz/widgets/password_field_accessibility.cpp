#include "velm_rodavuz/widgets/password_field_accessibility.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QPointer>

namespace velm::app {

namespace {

// TextInput.Normal: the only echo mode that draws the text as it is.
constexpr int kNormalEcho = 0;
constexpr QChar kDefaultMask = QChar(0x2022);

// Qt Quick's interface of the input sits in the accessibility cache under its own id; this
// one takes the object's place there and owns it, so every query of the input (the bus, a
// parent's child list, events) reaches this one.
class MaskedTextInput final : public QAccessibleInterface, public QAccessibleTextInterface {
public:
    MaskedTextInput(QObject* input, QAccessibleInterface* quick)
        : input_(input), quickId_(QAccessible::uniqueId(quick)) {}
    ~MaskedTextInput() override { QAccessible::deleteAccessibleInterface(quickId_); }

    bool isValid() const override { return input_ && quick() && quick()->isValid(); }
    QObject* object() const override { return input_; }
    QWindow* window() const override { return quick()->window(); }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override {
        return quick()->relations(match);
    }
    QAccessibleInterface* focusChild() const override { return quick()->focusChild(); }
    QAccessibleInterface* childAt(int x, int y) const override { return quick()->childAt(x, y); }
    QAccessibleInterface* parent() const override { return quick()->parent(); }
    QAccessibleInterface* child(int index) const override { return quick()->child(index); }
    int childCount() const override { return quick()->childCount(); }
    int indexOfChild(const QAccessibleInterface* child) const override { return quick()->indexOfChild(child); }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value && hidden()) return masked();
        return quick()->text(t);
    }
    void setText(QAccessible::Text t, const QString& text) override { quick()->setText(t, text); }
    QRect rect() const override { return quick()->rect(); }
    QAccessible::Role role() const override { return quick()->role(); }
    QAccessible::State state() const override {
        QAccessible::State s = quick()->state();
        if (hidden()) s.passwordEdit = true;
        return s;
    }
    QColor foregroundColor() const override { return quick()->foregroundColor(); }
    QColor backgroundColor() const override { return quick()->backgroundColor(); }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) {
            if (hidden()) return static_cast<QAccessibleTextInterface*>(this);
        }
        return quick()->interface_cast(type);
    }

    // The text interface while the text is hidden: places, selections and geometry are
    // Qt Quick's; every text is the mask.
    void selection(int index, int* start, int* end) const override { quickText()->selection(index, start, end); }
    int selectionCount() const override { return quickText()->selectionCount(); }
    void addSelection(int start, int end) override { quickText()->addSelection(start, end); }
    void removeSelection(int index) override { quickText()->removeSelection(index); }
    void setSelection(int index, int start, int end) override { quickText()->setSelection(index, start, end); }
    int cursorPosition() const override { return quickText()->cursorPosition(); }
    void setCursorPosition(int position) override { quickText()->setCursorPosition(position); }
    QString text(int start, int end) const override {
        const QString all = masked();
        start = qBound(0, start, int(all.size()));
        end = qBound(start, end, int(all.size()));
        return all.mid(start, end - start);
    }
    int characterCount() const override { return int(masked().size()); }
    QRect characterRect(int offset) const override { return quickText()->characterRect(offset); }
    int offsetAtPoint(const QPoint& point) const override { return quickText()->offsetAtPoint(point); }
    void scrollToSubstring(int start, int end) override { quickText()->scrollToSubstring(start, end); }
    QString attributes(int offset, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        Q_UNUSED(offset);
        return QString();
    }

private:
    QAccessibleInterface* quick() const { return QAccessible::accessibleInterface(quickId_); }
    QAccessibleTextInterface* quickText() const { return quick()->textInterface(); }
    bool hidden() const { return hidesItsText(input_); }
    QString masked() const {
        if (!input_ || input_->property("echoMode").toInt() == 1) return QString();  // no echo: nothing at all
        const QString mask = input_->property("passwordCharacter").toString();
        return QString(input_->property("length").toInt(), mask.isEmpty() ? kDefaultMask : mask.front());
    }

    QPointer<QObject> input_;
    QAccessible::Id quickId_;
};

// While Qt Quick's interface of an input is being made, this factory steps aside.
bool makingQuickInterface = false;

void installForViews() { QAccessible::installFactory(maskedTextInputAccessible); }

}  // namespace
Q_COREAPP_STARTUP_FUNCTION(installForViews)

bool hidesItsText(const QObject* input) {
    if (!input) return true;
    const QVariant echo = input->property("echoMode");
    return echo.isValid() && echo.toInt() != kNormalEcho;
}

QAccessibleInterface* maskedTextInputAccessible(const QString& className, QObject* object) {
    Q_UNUSED(className);
    if (makingQuickInterface || !object || !object->inherits("QQuickTextInput")) return nullptr;
    makingQuickInterface = true;
    QAccessibleInterface* quick = QAccessible::queryAccessibleInterface(object);
    makingQuickInterface = false;
    if (!quick) return nullptr;
    return new MaskedTextInput(object, quick);
}

}  // namespace velm::app
