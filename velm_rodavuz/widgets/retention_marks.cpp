#include "velm_rodavuz/widgets/retention_marks.h"

#include "core/provider_scope.h"

namespace velm::app {

RetentionBadge::RetentionBadge(core::ProviderScope& scope, bool withPeriod, QObject* parent)
    : QObject(parent), scope_(scope), withPeriod_(withPeriod) {}

void RetentionBadge::setChatId(const QString& chatId) {
    if (chatId == chatId_ && (indicatorSub_ || chatId.isEmpty())) return;
    chatId_ = chatId;
    indicatorSub_.reset();
    daysSub_.reset();
    indicator_ = RetentionIndicator::none;
    days_.reset();
    if (!chatId_.isEmpty()) {
        indicatorSub_ = scope_.listen(retentionIndicatorProvider(chatId_));
        indicatorSub_.onChange([this]() { update(); });
        if (withPeriod_) {
            daysSub_ = scope_.listen(retentionCutoffDaysProvider(chatId_));
            daysSub_.onChange([this]() { update(); });
        }
    }
    update();
    Q_EMIT changed();
}

void RetentionBadge::update() {
    const RetentionIndicator before = indicator_;
    const std::optional<qint64> daysBefore = days_;
    if (indicatorSub_) {
        const auto v = indicatorSub_.value();
        if (v.hasValue()) indicator_ = v.value();
    }
    if (daysSub_) {
        const auto v = daysSub_.value();
        if (v.hasValue()) days_ = v.value();
    }
    if (indicator_ != before || days_ != daysBefore) Q_EMIT changed();
}

QString RetentionBadge::indicator() const {
    switch (indicator_) {
    case RetentionIndicator::byDefault: return QStringLiteral("byDefault");
    case RetentionIndicator::custom: return QStringLiteral("custom");
    case RetentionIndicator::none: break;
    }
    return QStringLiteral("none");
}

QString RetentionBadge::durationLabel() const {
    if (!shown() || !days_) return QString();
    return retentionDurationLabel(*days_);
}

ExpiringSoonMark::ExpiringSoonMark(core::ProviderScope& scope, const ExpiringSoonKey& key, QObject* parent)
    : QObject(parent), sub_(scope.listen(messageExpiringSoonProvider(key))) {
    const auto read = [this]() {
        const auto v = sub_.value();
        if (!v.hasValue() || v.value() == expiring_) return;
        expiring_ = v.value();
        Q_EMIT changed();
    };
    sub_.onChange(read);
    const auto v = sub_.value();
    if (v.hasValue()) expiring_ = v.value();
}

}  // namespace velm::app
