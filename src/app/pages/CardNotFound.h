#pragma once

// The help the overview page shows in its card group when no card read is under way and no
// signing certificate is present: one status line naming the likely cause (no reader, no card,
// a card that does not answer, a missing or failing driver, a card without a usable
// certificate), the card type recognised from the ATR with the driver download for this system,
// and the buttons that apply. It reads only the application model, never the card.

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/AppModel.h"
#include "app/pages/StatusTone.h"
#include "smartcard/CardError.h"
#include "smartcard/CardMonitor.h"

namespace tavremul::pages {

// What the block shows, decided from the model's readers, driver report and certificate error.
struct CardNotFoundLayout {
    enum class Kind { noReader, notInserted, mute, driver, certificate };
    enum class Button { download, providers, providerList, healthCheck, help };

    Kind kind = Kind::noReader;
    Tone tone = Tone::red;
    QString title;
    QString detail;
    // The driver layout's grid: reader, ATR and the driver needed.
    QList<std::pair<QString, QString>> pairs;
    // In this order; `download` opens `downloadURL` and is titled `downloadTitle`.
    QList<Button> buttons;
    QString downloadTitle;
    QString downloadURL;

    bool operator==(const CardNotFoundLayout&) const = default;

    static CardNotFoundLayout make(const std::vector<ReaderState>& readers,
                                   const nlohmann::json& diagnosis,
                                   const std::optional<CardError>& certificateError);
};

// The block itself, built once from the model's state as it is now (the overview page builds a
// new one when the model changes).
class CardNotFound : public QWidget {
    Q_OBJECT

public:
    explicit CardNotFound(const app::AppModel& model, QWidget* parent = nullptr);

    const CardNotFoundLayout& layoutShown() const { return layout_; }

    // What the health-check button opens. The health check lives above the pages: the shell
    // sets it at start-up; until then the button does nothing.
    static void setHealthCheckOpener(std::function<void()> open);
    // What the help button opens (the help page's requirements: reader, reader service and
    // driver); set by the shell like the health check.
    static void setHelpOpener(std::function<void()> open);

private:
    CardNotFoundLayout layout_;
};

}  // namespace tavremul::pages
