#pragma once

// The plan and usage page: the plan, the two packages, the quota of signing and verification
// operations against a fixed 1000, and the local usage counters since installation. A display:
// it reads the counters and two stored flags each time it is built and writes nothing; its
// actions open the connected accounts and the referral window. It is built again when a desk
// client comes or goes (the manage button needs one).

#include <QDate>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <optional>

#include "ui/Appearance.h"

namespace tavremul {
class DeskManager;
}

namespace tavremul::app {

// The quota figures of `used` operations against the limit.
struct Quota {
    enum class State { normal, near, full };

    static constexpr std::int64_t limit = 1000;

    std::int64_t used = 0;
    std::int64_t remaining = 0;   // limit − used, never below 0
    std::int64_t percent = 0;     // used × 100 / limit, not capped
    State state = State::normal;  // near from 90 % of the limit, full from the limit

    static Quota of(std::int64_t used);
};

// Whole calendar days from the day of `installed` to `today`, in the local time zone; 0 when
// negative.
std::int64_t daysSinceInstall(std::chrono::system_clock::time_point installed, QDate today);

// A counter value with the grouping of the default locale and no fraction digits.
QString counterText(std::int64_t value);

// The quota's bar: a rounded track and the filled part, value min(used, limit) of the limit,
// red when full, orange when near, the accent colour otherwise.
class QuotaBar : public QWidget {
    Q_OBJECT

public:
    explicit QuotaBar(const Quota& quota, QWidget* parent = nullptr);

    std::int64_t value() const { return value_; }
    // The tint of the filled part, absent for the default.
    const std::optional<ui::DynamicColor>& tint() const { return tint_; }
    QSize sizeHint() const override { return {200, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::int64_t value_;
    std::optional<ui::DynamicColor> tint_;
};

class SubscriptionPage : public QWidget {
    Q_OBJECT

public:
    explicit SubscriptionPage(DeskManager& desk, QWidget* parent = nullptr);

private:
    void render();
    QWidget* content();

    DeskManager& desk_;
    QWidget* shell_ = nullptr;
    bool managed_ = false;  // whether the manage button is shown
};

}  // namespace tavremul::app
