#pragma once

// The two guides of the help page: which files the application signs and which signed files it
// verifies, and the keyboard shortcuts of the main window. The shortcut keys are taken from the
// shortcuts the window actually binds, so the guide cannot name a key that does nothing.

#include <QString>
#include <QWidget>
#include <vector>

#include "app/window/KeyboardShortcuts.h"

namespace tavremul::app {

class SupportedFileTypesView : public QWidget {
    Q_OBJECT

public:
    // One row: a name and a detail (each a key, or a name shown as it stands in every
    // language), and the extensions (two spaces apart, or a key).
    struct Row {
        const char* name;
        const char* extensions;
        const char* detail;
        bool nameIsKey = true;
        bool extensionsIsKey = false;
    };
    static const std::vector<Row>& signing();
    static const std::vector<Row>& verification();

    // The texts a row shows: name, extensions, detail.
    struct Shown {
        QString name, extensions, detail;
    };
    static Shown shown(const Row& row);

    explicit SupportedFileTypesView(QWidget* parent = nullptr);
};

class ShortcutGuide : public QWidget {
    Q_OBJECT

public:
    // One line of a group: the label key and the action whose main key is shown.
    struct Line {
        const char* label;
        KeyboardShortcuts::Action action;
    };
    // A group of the main window's shortcuts (the system-wide key is a group of its own).
    struct Group {
        const char* title;
        std::vector<Line> lines;
        const char* note = nullptr;
    };
    static const std::vector<Group>& groups();

    // The key text of an action's main key, with this desktop's key names ("Ctrl+1"), and a key
    // that works alone beside it ("Ctrl+? / F1").
    static QString keyText(KeyboardShortcuts::Action action);
    // The system-wide key's label: "shortcuts_global", " — " and whether it is on.
    static QString globalLabel();

    explicit ShortcutGuide(QWidget* parent = nullptr);

    // The (label, key) pairs shown, group after group, the system-wide key last.
    const std::vector<std::pair<QString, QString>>& shownRows() const { return rows_; }

private:
    QWidget* group(const QString& title, const std::vector<std::pair<QString, QString>>& rows,
                   const QString& note);

    std::vector<std::pair<QString, QString>> rows_;
};

}  // namespace tavremul::app
