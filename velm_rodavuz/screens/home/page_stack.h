#pragma once

#include <QObject>
#include <QVariantList>

#include <map>

namespace velm::app {

class Navigator;

// The full pages pushed above the first one, as the views to draw: one entry per page or
// dialog route ({"handle", "source", "model", "dialog", "transition", "entering", "closing"}),
// oldest first. Each page's view-model lives as long as its route. A route pushed with
// "transition": "fadeSlide" fades and slides in over 280 ms and stays drawn, closing, for
// the 240 ms it takes to leave.
class PageStack : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList pages READ pages NOTIFY changed)

public:
    explicit PageStack(Navigator& navigator, QObject* parent = nullptr);
    ~PageStack() override;

    static constexpr qint64 kEnterMs = 280;
    static constexpr qint64 kLeaveMs = 240;

    QVariantList pages() const;
    // The back arrow of the top page.
    Q_INVOKABLE void pop();

Q_SIGNALS:
    void changed();

private:
    struct Entry;
    void sync();

    Navigator& navigator_;
    std::map<int, Entry*> entries_;
    std::map<int, Entry*> closing_;
};

}  // namespace velm::app
