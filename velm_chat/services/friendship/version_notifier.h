#pragma once

#include <QObject>

namespace velm::chat {

// A counter that screens listen to: every increment tells them to redraw.
class VersionNotifier : public QObject {
    Q_OBJECT

public:
    int value() const { return value_; }
    void increment();

Q_SIGNALS:
    void changed(int value);

private:
    int value_ = 0;
};

}  // namespace velm::chat
