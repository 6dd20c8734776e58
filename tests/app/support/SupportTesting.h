#pragma once

// What the support views' tests share: the texts a widget shows, and a support state whose
// alerts and open panel the test answers, with a fixed technical note and client context.

#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/support/SupportState.h"

namespace tavremul::test {

// The texts shown in a widget's window, in order.
inline QStringList shownTexts(const QWidget* widget) {
    QStringList out;
    for (const QLabel* label : widget->findChildren<QLabel*>())
        if (label->isVisibleTo(widget->window())) out << label->text();
    return out;
}

// The product's workers and GUI hand-back; the rest answered by the test.
struct SupportHooks {
    std::vector<std::pair<QString, QString>> alerts;  // title, text
    std::optional<std::filesystem::path> picked;      // the open panel's answer
    std::string summary = "Tavremul 13.0.9 · Linux · 6.1 · X64\nReader: none";

    app::SupportState::Environment environment() {
        auto environment = app::SupportState::Environment::product();
        environment.alert = [this](const QString& title, const QString& message) {
            alerts.emplace_back(title, message);
        };
        environment.pickFile = [this] { return picked; };
        environment.technicalSummary = [this] { return summary; };
        environment.clientContext = [] {
            SupportClientContext context;
            context.appVersion = "13.0.9";
            context.appType = "desktop-linux";
            return context;
        };
        environment.language = [] { return std::string("en"); };
        return environment;
    }
};

}  // namespace tavremul::test
