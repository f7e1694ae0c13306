#pragma once

#include <QObject>

#include <utility>

namespace velm::core {

// The signal side of a state holder: stateChanged after every assignment of a state while
// mounted. dispose() unmounts it; late work checks mounted() and drops its result.
class NotifierBase : public QObject {
    Q_OBJECT
public:
    bool mounted() const { return mounted_; }
    // Unmounts and drops every listener; a disposed notifier never signals again.
    virtual void dispose();

Q_SIGNALS:
    void stateChanged();

protected:
    void announce();

private:
    bool mounted_ = true;
};

// A notifier holding one immutable state. Every setState announces, equal or not, unless
// the subclass compares first.
template <typename S>
class StateNotifier : public NotifierBase {
public:
    explicit StateNotifier(S initial) : state_(std::move(initial)) {}
    const S& state() const { return state_; }

protected:
    void setState(S next) {
        state_ = std::move(next);
        announce();
    }

private:
    S state_;
};

}  // namespace velm::core
