#pragma once

// What the page's tests share: panels that give prepared answers and record what was asked, and
// the wait for the tool jobs (screenshots in light and dark come from Screenshots.h).

#include <QApplication>
#include <QCoreApplication>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "../../QtTestApp.h"
#include "../../Screenshots.h"
#include "TestSupport.h"
#include "app/tools/page/DocumentToolsPage.h"
#include "app/tools/page/ToolsModel.h"
#include "foundation/Localization.h"

namespace tavremul::test {

namespace fs = std::filesystem;

// The text of a key, and of a key with its placeholders filled, as the strip shows them.
inline QString key(const char* k) {
    return QString::fromStdString(localizedFormat(k));
}
template <typename... Args>
QString formatted(const char* k, const Args&... args) {
    return QString::fromStdString(localizedFormat(k, args...));
}

// Answers the panels and questions from queues (an empty queue answers "cancelled") and
// records every request. A question's answer arrives later through the event loop, as it does
// from the real dialog.
class FakePanels : public tools::ToolPanels {
public:
    struct Pick {
        QString message;
        bool multiple = false;
        QStringList extensions;
    };
    struct Save {
        QString title;
        QString suggestedName;
        QString extension;
        fs::path folder;
        bool operator==(const Save&) const = default;
    };
    struct Question {
        QString title;
        QString prompt;
        QString initial;
    };

    std::deque<std::vector<fs::path>> pickAnswers;
    std::deque<std::optional<fs::path>> saveAnswers;
    std::deque<std::optional<QString>> textAnswers;
    std::deque<bool> confirmAnswers;  // empty: cancelled
    std::vector<QString> warnings;    // the messages of the warnings shown
    std::vector<Pick> picks;
    std::vector<Save> saves;
    std::vector<Question> questions;

    std::vector<fs::path> pick(const QString& message, bool multiple,
                               const QStringList& extensions) override {
        picks.push_back({message, multiple, extensions});
        return pop(pickAnswers, std::vector<fs::path>{});
    }
    std::optional<fs::path> save(const QString& title, const QString& suggestedName,
                                 const QString& extension, const fs::path& folder) override {
        saves.push_back({title, suggestedName, extension, folder});
        return pop(saveAnswers, std::optional<fs::path>{});
    }
    void askText(const QString& title, const QString& prompt, const QString& initial,
                 std::function<void(std::optional<QString>)> completion) override {
        questions.push_back({title, prompt, initial});
        QMetaObject::invokeMethod(
            qApp,
            [completion, answer = pop(textAnswers, std::optional<QString>{})] {
                completion(answer);
            },
            Qt::QueuedConnection);
    }

    // The choices offered and the one offered first, in order; answered with `choiceAnswers`.
    struct Choice {
        QString title, prompt;
        QStringList choices;
        int initial;
    };
    std::deque<std::optional<int>> choiceAnswers;
    std::vector<Choice> choiceQuestions;
    void askChoice(const QString& title, const QString& prompt, const QStringList& choices,
                   int initial, std::function<void(std::optional<int>)> completion) override {
        choiceQuestions.push_back({title, prompt, choices, initial});
        QMetaObject::invokeMethod(
            qApp,
            [completion, answer = pop(choiceAnswers, std::optional<int>{})] { completion(answer); },
            Qt::QueuedConnection);
    }

    void confirm(const QString&, const QString& message, const QString&,
                 std::function<void(bool)> completion) override {
        warnings.push_back(message);
        completion(pop(confirmAnswers, false));
    }

private:
    template <typename T>
    static T pop(std::deque<T>& queue, T otherwise) {
        if (queue.empty()) return otherwise;
        T value = std::move(queue.front());
        queue.pop_front();
        return value;
    }
};

// A model with fake panels; the panels stay reachable through `panels`.
struct FakeModel {
    FakePanels* panels;
    std::unique_ptr<tools::ToolsModel> model;
};
inline FakeModel fakeModel() {
    auto panels = std::make_unique<FakePanels>();
    FakePanels* raw = panels.get();
    return {raw, std::make_unique<tools::ToolsModel>(std::move(panels))};
}

// The page as the main window shows it: in an 868 x 880 page area.
struct HostedPage {
    std::unique_ptr<QWidget> host;
    tools::DocumentToolsPage* page;
    FakePanels* panels;
};
inline HostedPage hostedPage() {
    auto panels = std::make_unique<FakePanels>();
    FakePanels* raw = panels.get();
    auto host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(40, 48, 40, 24);
    auto* page = new tools::DocumentToolsPage(std::move(panels));
    layout->addWidget(page);
    host->resize(868, 880);
    host->show();
    QApplication::processEvents();
    return {std::move(host), page, raw};
}

// Turns the event loop until every job started so far has shown its outcome.
inline bool waitForJobs(int ms = 60000) {
    return waitUntil([] { return tools::ToolsModel::jobsInFlight() == 0; }, ms);
}

// The tests of the tool actions: a model with fake panels over a temporary folder.
class ToolActionTest : public testing::Test {
protected:
    TempDir dir_;
    FakeModel m_ = fakeModel();
    tools::ToolsModel& model() { return *m_.model; }
    FakePanels& panels() { return *m_.panels; }

    // Runs an action (and the answers it waits for) to its end; a LibreOffice conversion may
    // take long on a loaded machine.
    void act(const std::function<void()>& action) {
        action();
        ASSERT_TRUE(waitUntil(
            [this] {
                return panels().textAnswers.empty() && tools::ToolsModel::jobsInFlight() == 0;
            },
            kLibreOfficeSeconds * 1000));
        QApplication::processEvents();
        ASSERT_TRUE(waitForJobs(kLibreOfficeSeconds * 1000));
    }
    // The names in the folder (the temporary folder itself when none is given), sorted.
    std::vector<std::string> files(const fs::path& folder = {}) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder.empty() ? dir_.path() : folder))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace tavremul::test
