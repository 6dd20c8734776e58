#pragma once

// What the main window shows for the three desk pages (awaiting my signature, sent,
// completed): the overview page while no desk account is linked, the open envelope's detail
// while there is one, and otherwise the list page of the selected page. It holds nothing of its
// own and follows the hub and the list model: the view is replaced only when what is shown
// changes kind (the pages redraw themselves). GUI thread.

#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/model/Page.h"

namespace tavremul {

class DeskManager;
class DeskUI;

class DeskListPage : public QWidget {
    Q_OBJECT

public:
    enum class Shown { overview, detail, requests, awaiting };

    // First match wins: no client or none linked → overview; an open detail → detail; the sent
    // or completed page → requests; otherwise → awaiting.
    static Shown choose(app::Page page, const DeskManager& hub, const DeskUI& model);

    // `overview` makes the overview page (the shell's). The shared hub and list model when null.
    DeskListPage(app::Page page, std::function<QWidget*()> overview, DeskManager* hub = nullptr,
                 DeskUI* model = nullptr, QWidget* parent = nullptr);

    Shown shown() const { return shown_; }
    QWidget* view() const { return view_; }

private:
    void update(bool initial = false);

    app::Page page_;
    std::function<QWidget*()> overview_;
    DeskManager& hub_;
    DeskUI& model_;
    Shown shown_ = Shown::overview;
    QPointer<QWidget> view_;
};

}  // namespace tavremul
