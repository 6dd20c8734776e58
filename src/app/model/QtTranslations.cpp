#include "app/model/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QObject>
#include <QTranslator>
#include <memory>

#include "app/model/AppModel.h"
#include "foundation/Localization.h"

namespace tavremul::app::QtTranslations {

namespace {

// Qt's table with the texts Qt 6 moved to another context: the file-type names of the file
// dialog ("Folder", "Drive", "%1 File") are asked for under the icon provider's context but are
// kept under the file dialog's, where Qt 5 looked for them.
class QtBaseTranslator : public QTranslator {
public:
    QString translate(const char* context, const char* source, const char* disambiguation,
                      int n) const override {
        QString text = QTranslator::translate(context, source, disambiguation, n);
        if (text.isEmpty() && qstrcmp(context, "QAbstractFileIconProvider") == 0)
            text = QTranslator::translate("QFileDialog", source, disambiguation, n);
        return text;
    }
};

std::unique_ptr<QTranslator>& installed() {
    static std::unique_ptr<QTranslator> translator;
    return translator;
}
}  // namespace

bool install(const std::string& code, const QString& folder) {
    if (std::unique_ptr<QTranslator>& old = installed()) {
        QCoreApplication::removeTranslator(old.get());
        old.reset();
    }
    const QString from =
        folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
    auto translator = std::make_unique<QtBaseTranslator>();
    // "qtbase" alone: the other modules' tables are not used by a widgets application.
    if (!translator->load(QStringLiteral("qtbase_") + QString::fromStdString(code), from))
        return false;
    QCoreApplication::installTranslator(translator.get());
    installed() = std::move(translator);
    return true;
}

void follow(AppModel& model) {
    install(AppLanguage::resolved().code);
    QObject::connect(&model, &AppModel::languageRevisionChanged, &model,
                     [] { install(AppLanguage::resolved().code); });
}

}  // namespace tavremul::app::QtTranslations
