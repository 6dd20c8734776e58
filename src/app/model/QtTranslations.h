#pragma once

// Qt's own texts (the file dialog's "Look in", "Cancel", message-box buttons, the context menus
// of text fields) in the interface language: Debian ships them as "qtbase_<code>.qm" in Qt's
// translations folder.

#include <QString>
#include <string>

namespace tavremul::app {

class AppModel;

namespace QtTranslations {

// Installs Qt's translations for the language `code` in place of those installed before, from
// `folder` (Qt's own translations folder when empty). False when no table was found for it:
// Qt's texts are then its built-in English. GUI thread, after the QApplication exists.
bool install(const std::string& code, const QString& folder = QString());

// Installs them for the interface language now and again after every language change.
void follow(AppModel& model);

}  // namespace QtTranslations

}  // namespace tavremul::app
