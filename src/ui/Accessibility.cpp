#include "ui/Accessibility.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QStyle>
#include <QTreeView>

namespace tavremul::ui {

namespace {

constexpr const char* roleProperty = "tavremulAccessibleRole";
constexpr const char* expandedProperty = "tavremulExpanded";

QString withoutMnemonics(QString text) {
    // "&&" is a literal ampersand, a single "&" marks the next letter.
    text.replace(QLatin1String("&&"), QString(QChar(0xE000)));
    text.remove(QLatin1Char('&'));
    return text.replace(QChar(0xE000), QLatin1Char('&'));
}

// The text of a label in the same window whose buddy is `widget`.
QString buddyText(const QWidget* widget) {
    const QWidget* window = widget->window();
    for (const QLabel* label : window->findChildren<QLabel*>())
        if (label->buddy() == widget) return withoutMnemonics(label->text());
    return {};
}

// A widget shown with the role its owner chose; a window with a modality says it is modal.
class ChosenRole : public QAccessibleWidget {
public:
    ChosenRole(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (widget()->isWindow() && widget()->windowModality() != Qt::NonModal) state.modal = true;
        return state;
    }
};

// A combo box named by its own name or its label, not by its value: Qt on Linux reads the
// current item as the name, so two pickers showing "Last page" would both be called that.
class NamedComboBox : public QAccessibleWidget {
public:
    explicit NamedComboBox(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }

    QString text(QAccessible::Text t) const override {
        switch (t) {
            case QAccessible::Name:
                if (!box()->accessibleName().isEmpty()) return box()->accessibleName();
                return buddyText(box());
            case QAccessible::Value:
                return box()->currentText();
            default:
                return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = box()->view() && box()->view()->isVisible();
        state.collapsed = !state.expanded;
        return state;
    }

    // The list of choices is the one child, as in Qt's own combo box.
    int childCount() const override { return box()->view() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        if (index != 0 || !box()->view()) return nullptr;
        return QAccessible::queryAccessibleInterface(box()->view());
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() == box()->view() ? 0 : -1;
    }

    QStringList actionNames() const override {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == showMenuAction() || action == pressAction())
            box()->showPopup();
        else
            QAccessibleWidget::doAction(action);
    }
};

// The toggle of a part that opens and closes: a button with the expanded or collapsed state.
class ExpandingButton : public QAccessibleWidget {
public:
    explicit ExpandingButton(QAbstractButton* button)
        : QAccessibleWidget(button, QAccessible::Button) {}

    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && button()->accessibleName().isEmpty())
            return withoutMnemonics(button()->text());
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = button()->property(expandedProperty).toBool();
        state.collapsed = !state.expanded;
        return state;
    }
    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == pressAction())
            button()->click();
        else
            QAccessibleWidget::doAction(action);
    }
};

QAccessibleInterface* designSystemInterface(const QString& className, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    const QVariant role = widget->property(roleProperty);
    if (role.isValid()) return new ChosenRole(widget, static_cast<QAccessible::Role>(role.toInt()));
    if (auto* button = qobject_cast<QAbstractButton*>(widget);
        button && button->property(expandedProperty).isValid())
        return new ExpandingButton(button);
    if (className == QLatin1String("QComboBox"))
        return new NamedComboBox(static_cast<QComboBox*>(widget));
    return nullptr;
}

// Qt's own file dialog (the desktop's is not always there) opens with columns narrower than
// their titles in Turkish ("Değiştirilme Tarihi"): each column is widened to its title.
void fitColumnTitles(QFileDialog* dialog) {
    for (QTreeView* view : dialog->findChildren<QTreeView*>()) {
        QHeaderView* header = view->header();
        if (!header->model()) continue;
        const QFontMetrics metrics(header->font());
        // The title, the margins on both sides and the sort arrow.
        const int margins =
            2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) +
            header->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header) + 8;
        for (int i = 0; i < header->count(); ++i) {
            const QString title = header->model()->headerData(i, Qt::Horizontal).toString();
            const int needed = metrics.horizontalAdvance(title) + margins;
            if (header->sectionSize(i) < needed) header->resizeSection(i, needed);
        }
    }
}

// Application-wide: Return and Enter press the focused push button, before any window-wide
// binding of the key (a dialog's default button) and whether or not the button is a default
// one; a file dialog coming on screen gets its columns fitted.
class ApplicationKeys : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::Show) {
            if (auto* dialog = qobject_cast<QFileDialog*>(watched)) fitColumnTitles(dialog);
            return false;
        }
        if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || !button->isEnabled() || !button->hasFocus()) return false;
        // Check boxes and radio buttons leave Return to the dialog's main action.
        if (button->isCheckable()) return false;
        if (type == QEvent::ShortcutOverride) {
            // The key goes to the button, not to a window's shortcut.
            event->accept();
            return true;
        }
        if (!key->isAutoRepeat()) button->click();
        return true;
    }
};

}  // namespace

void installAccessibility() {
    static bool installed = false;
    if (installed || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    installed = true;
    QAccessible::installFactory(designSystemInterface);
    QCoreApplication::instance()->installEventFilter(
        new ApplicationKeys(QCoreApplication::instance()));
}

void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
    installAccessibility();
    widget->setProperty(roleProperty, static_cast<int>(role));
}

void tieLabel(QLabel* label, QWidget* control) {
    installAccessibility();
    label->setBuddy(control);
    if (control->accessibleName().isEmpty())
        control->setAccessibleName(withoutMnemonics(label->text()));
}

void nameRowControl(QWidget* control, QLabel* title, const QString& detail) {
    installAccessibility();
    control->setAccessibleName(title->text());
    if (!detail.isEmpty() && control->accessibleDescription().isEmpty())
        control->setAccessibleDescription(detail);
    // A label with a buddy reads "&" as a mnemonic mark: a title that has one stays untied.
    if (control->focusPolicy() != Qt::NoFocus && !title->text().contains(QLatin1Char('&')))
        title->setBuddy(control);
}

QLabel* describeWith(QWidget* control, QLabel* help) {
    control->setAccessibleDescription(withoutMnemonics(help->text()));
    return help;
}

void setExpanded(QWidget* button, bool expanded) {
    installAccessibility();
    const bool known = button->property(expandedProperty).isValid();
    button->setProperty(expandedProperty, expanded);
    if (!known) return;
    QAccessible::State changed;
    changed.expanded = true;
    changed.collapsed = true;
    QAccessibleStateChangeEvent event(button, changed);
    QAccessible::updateAccessibility(&event);
}

namespace {

// The focus stops under `root`, in focus-chain order: enabled widgets that take Tab.
QList<QWidget*> focusStops(QWidget* root) {
    QList<QWidget*> stops;
    if (root->focusPolicy() & Qt::TabFocus) stops << root;
    for (QWidget* w : root->findChildren<QWidget*>())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && !w->isHidden()) stops << w;
    return stops;
}

}  // namespace

void rebuildKeepingFocus(QWidget* scope, const std::function<void()>& rebuild) {
    QWidget* focus = QApplication::focusWidget();
    QString anchorName;
    int place = -1;
    // In a group of radio buttons the focus is on the chosen one, wherever that now is.
    auto* radio = qobject_cast<QAbstractButton*>(focus);
    const bool onChosen = radio && radio->autoExclusive() && radio->isChecked();
    if (focus && scope->isAncestorOf(focus)) {
        for (QWidget* w = focus; w && w != scope; w = w->parentWidget()) {
            if (!w->objectName().isEmpty()) {
                anchorName = w->objectName();
                place = static_cast<int>(focusStops(w).indexOf(focus));
                break;
            }
        }
    }
    rebuild();
    if (anchorName.isEmpty() || place < 0) return;
    QPointer<QWidget> guard(scope);
    QMetaObject::invokeMethod(
        scope,
        [guard, anchorName, place, onChosen] {
            if (!guard) return;
            for (QWidget* anchor : guard->findChildren<QWidget*>(anchorName)) {
                if (!anchor->isVisible()) continue;  // an old one on its way out
                const QList<QWidget*> stops = focusStops(anchor);
                for (QWidget* stop : stops) {
                    auto* button = qobject_cast<QAbstractButton*>(stop);
                    if (onChosen && button && button->autoExclusive() && button->isChecked()) {
                        button->setFocus(Qt::OtherFocusReason);
                        return;
                    }
                }
                if (place < stops.size()) stops[place]->setFocus(Qt::OtherFocusReason);
                return;
            }
        },
        Qt::QueuedConnection);
}

QString accessibleNameOf(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name) : QString();
}

}  // namespace tavremul::ui
