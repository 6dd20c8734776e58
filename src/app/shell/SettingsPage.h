#pragma once

// The settings page: one scrolling page of groups through which the user switches the
// application's desktop integrations on and off, chooses appearance and language, and reaches
// the maintenance and certificate tools. Every switch shows the state its integration reports,
// read each time the page builds its groups, and calls the integration's own operation when
// flipped; the page then builds its groups again (its revision grows), so a failed enable shows
// off. The page stores nothing itself.
//
// Groups, top to bottom: general; folder watch; the desk accounts and notifications;
// maintenance; certificate. A group whose subsystem is not built yet is left out, and so is a
// row whose operation is not built yet (see buildGroups()).

#include <QWidget>
#include <functional>

#include "app/model/AppModel.h"

class QVBoxLayout;

namespace tavremul::app {

class SettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit SettingsPage(AppModel& model, QWidget* parent = nullptr);

    // Starts at 0; raised by one after every switch and every appearance choice.
    int revision() const { return revision_; }

private:
    // The groups again, reading every state anew; the old ones go later (this runs from inside
    // their own controls).
    void buildGroups();
    void raiseRevision();

    QWidget* generalGroup();
    QWidget* maintenanceGroup();

    // A switch showing `on` that runs `action` with the new value; an exception thrown by the
    // action is shown in an alert ("Tavremul" and its text); the page is built again in every
    // case.
    QWidget* switchControl(const char* name, bool on, std::function<void(bool)> action);

    AppModel& model_;
    QVBoxLayout* groups_ = nullptr;
    int revision_ = 0;
};

}  // namespace tavremul::app
