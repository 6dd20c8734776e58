#pragma once

// What the page's tests share: panels that give prepared answers and record what was asked, and
// the wait for the tool jobs (screenshots in light and dark come from Screenshots.h).

#include <QCoreApplication>
#include <QWidget>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "../../QtTestApp.h"
#include "../../Screenshots.h"
#include "app/tools/page/ToolsModel.h"

namespace tavremul::test {

namespace fs = std::filesystem;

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
    struct Question {
        QString title;
        QString prompt;
        QString initial;
    };

    std::deque<std::vector<fs::path>> pickAnswers;
    std::deque<std::optional<fs::path>> saveAnswers;
    std::deque<std::optional<QString>> textAnswers;
    std::vector<Pick> picks;
    QStringList saves;
    std::vector<Question> questions;

    std::vector<fs::path> pick(const QString& message, bool multiple,
                               const QStringList& extensions) override {
        picks.push_back({message, multiple, extensions});
        return pop(pickAnswers, std::vector<fs::path>{});
    }
    std::optional<fs::path> save(const QString& suggestedName) override {
        saves.append(suggestedName);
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

// Turns the event loop until every job started so far has shown its outcome.
inline bool waitForJobs(int ms = 60000) {
    return waitUntil([] { return tools::ToolsModel::jobsInFlight() == 0; }, ms);
}

}  // namespace tavremul::test
