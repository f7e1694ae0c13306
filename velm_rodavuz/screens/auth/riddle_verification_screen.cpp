/*
 * Shows a random code, compares the typed text with it after a short delay and hands one yes or no
 * to whoever awaits result(). A wrong answer brings a new code and another try, without limit.
 * Timers are kept in the scope and check its guard before they touch the screen; finishing or
 * closing shuts that scope before the answer is completed.
 */
#include "velm_rodavuz/screens/auth/riddle_verification_screen.h"

#include "core/completer.h"

namespace velm::app {

// The same seed gives the same codes in the same order; without one the seed comes from the system
// generator.
RiddleVerificationScreen::RiddleVerificationScreen(std::optional<quint32> seed, QObject* parent)
    : QObject(parent),
      random_(seed ? QRandomGenerator(*seed) : QRandomGenerator(QRandomGenerator::system()->generate())),
      answer_(std::make_shared<core::Completer<bool>>()) {
    generateCaptcha();
}

// Leaves no caller waiting: an answer still open becomes false.
RiddleVerificationScreen::~RiddleVerificationScreen() { close(); }

bool RiddleVerificationScreen::isFinished() const { return answer_->isCompleted(); }

void RiddleVerificationScreen::setInput(const QString& input) {
    if (input == input_) return;
    input_ = input;
    Q_EMIT changed();
}

void RiddleVerificationScreen::generateCaptcha() {
    QString code;
    // The upper bound is exclusive, so the index runs from 0 to 31 over the 32 characters.
    for (int i = 0; i < kCodeLength; ++i) code.append(kAlphabet.at(int(random_.bounded(quint32(kAlphabet.size())))));
    code_ = code;
    Q_EMIT changed();
}

void RiddleVerificationScreen::verifyCaptcha() {
    if (verifying_ || isFinished()) return;
    // Case and outer blanks don't matter: " ab3k9z " matches AB3K9Z.
    const QString prepared = input_.trimmed().toUpper();
    if (prepared.isEmpty()) {
        errorText_ = QStringLiteral("Please enter the code");
        Q_EMIT changed();
        return;
    }
    verifying_ = true;
    errorText_.clear();
    Q_EMIT changed();
    auto guard = scope_.guard();
    // The text is captured now, so typing during the delay doesn't change what is checked.
    scope_.keep(core::clock().singleShot(kVerifyDelayMs, [this, guard, prepared]() {
        if (guard.alive()) checkAnswer(prepared);
    }));
}

void RiddleVerificationScreen::checkAnswer(QString prepared) {
    verifying_ = false;
    if (prepared == code_) {
        Q_EMIT changed();
        finish(true);
        return;
    }
    errorText_ = QStringLiteral("Incorrect code. Please try again.");
    input_.clear();
    // Runs after the error and the emptied input are set, so its one signal publishes them along
    // with the new code.
    generateCaptcha();  // emits
    auto guard = scope_.guard();
    scope_.keep(core::clock().singleShot(kErrorShownMs, [this, guard]() {
        if (!guard.alive()) return;
        errorText_.clear();
        Q_EMIT changed();
    }));
}

void RiddleVerificationScreen::back() { finish(false); }

void RiddleVerificationScreen::close() {
    scope_.close();
    answer_->complete(false);
}

void RiddleVerificationScreen::finish(bool passed) {
    // The first answer stands: going back after a match doesn't turn it into no.
    if (isFinished()) return;
    scope_.close();
    answer_->complete(passed);
    Q_EMIT changed();
}

QCoro::Task<bool> RiddleVerificationScreen::result() {
    // This copy keeps the completer alive for the waiting coroutine even if the screen is
    // destroyed meanwhile.
    auto answer = answer_;
    bool passed = co_await answer->wait();
    co_return passed;
}

}  // namespace velm::app
