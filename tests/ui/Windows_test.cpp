// The window hosts: floating dialogs, tool windows one per id, their layouts and buttons.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest>

#include "ui/Appearance.h"
#include "ui/Buttons.h"
#include "ui/ModalDialog.h"
#include "ui/Text.h"
#include "ui/ToolWindow.h"
#include "ui/UI.h"

using namespace tavremul::ui;

namespace {

// Lets deleteLater and posted layout requests run.
void settle() {
    // The first round runs posted layout requests and close events, which may call deleteLater().
    // The deletions are then delivered explicitly, as processEvents() does not do so outside an
    // event loop, and the last round handles what they caused.
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

QString shownTitle(QWidget* window) {
    // Reads the title from the native window, not from windowTitle(), which would still hold the
    // text before Qt replaced its placeholder. The window must have been shown, since it has no
    // handle before that.
    return window->windowHandle()->title();
}

}  // namespace

class WindowsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { applyAppearance(Appearance::light); }

    void cleanup() {
        // Runs after each test function. Tool window ids and the count of open dialogs are shared
        // by the whole process, so a window left open would carry over into the next test.
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        settle();
        QCOMPARE(ModalDialog::openCount(), 0);
    }

    // Whatever closes the dialog, and however often, `onClose` runs once, after the dialog has
    // left the registry.
    void dialogClosesOnce_data() {
        QTest::addColumn<QString>("how");
        // The text in each row selects the branch taken in dialogClosesOnce().
        QTest::newRow("content closes twice") << "content";
        QTest::newRow("title bar") << "window";
        QTest::newRow("content, then title bar") << "both";
    }

    void dialogClosesOnce() {
        QFETCH(QString, how);
        int closes = 0;
        // Starts at a value that cannot be a count, so the check for 0 also fails if the close
        // callback does not run.
        int openWhenClosed = -1;
        ModalDialog::CloseFunction close;
        // The QPointer becomes null when the window is destroyed. That makes the second close
        // below possible to guard and the deletion possible to check.
        QPointer<QWidget> window = ModalDialog::show(
            "Onay", 420,
            [&](ModalDialog::CloseFunction c) {
                // The dialog hands its close function to the content. The test keeps a copy so
                // that it can close the dialog from outside, as a button in the content would.
                close = c;
                return new DialogBody("Başlık", "Soru", nullptr, {});
            },
            [&] {
                ++closes;
                // Records the count during the callback, which shows that the dialog had already
                // left the registry by then.
                openWhenClosed = ModalDialog::openCount();
            });
        QCOMPARE(ModalDialog::openCount(), 1);
        QVERIFY(window->isVisible());
        if (how == "content") {
            close();
            close();
        } else if (how == "window") {
            window->close();
        } else {
            close();
            // The first close may already have destroyed the window, so the pointer is tested
            // before it is used.
            if (window) window->close();
        }
        settle();
        QCOMPARE(closes, 1);
        QCOMPARE(openWhenClosed, 0);
        QVERIFY(window.isNull());
        // A copy of the close function may outlive its window. Calling it then must neither reach
        // the deleted window nor run the callback again.
        close();  // long after: nothing
        QCOMPARE(closes, 1);
    }

    void twoDialogsEachCloseThemselves() {
        QStringList closed;
        ModalDialog::CloseFunction closeA, closeB;
        ModalDialog::show(
            "A", 420,
            [&](auto c) {
                closeA = c;
                return new QWidget;
            },
            [&] { closed << "A"; });
        ModalDialog::show(
            "B", 420,
            [&](auto c) {
                closeB = c;
                return new QWidget;
            },
            [&] { closed << "B"; });
        QCOMPARE(ModalDialog::openCount(), 2);
        // The count is read without settle(), so closing has to update the registry before it
        // returns. Only B may go, although A was opened earlier.
        closeB();
        QCOMPARE(ModalDialog::openCount(), 1);
        closeA();
        QCOMPARE(closed, (QStringList{"B", "A"}));
        QCOMPARE(ModalDialog::openCount(), 0);
    }

    void dialogOpenedFromOnClose() {
        int secondCloses = 0;
        ModalDialog::CloseFunction closeFirst, closeSecond;
        ModalDialog::show(
            "1", 420,
            [&](auto c) {
                closeFirst = c;
                return new QWidget;
            },
            [&] {
                // The second dialog is opened while the first is still in the middle of closing.
                // closeSecond is therefore set by the time closeFirst() returns.
                ModalDialog::show(
                    "2", 420,
                    [&](auto c) {
                        closeSecond = c;
                        return new QWidget;
                    },
                    [&] { ++secondCloses; });
            });
        closeFirst();
        // Only the second dialog counts: the first left the registry before its callback ran.
        QCOMPARE(ModalDialog::openCount(), 1);
        closeSecond();
        QCOMPARE(secondCloses, 1);
        QCOMPARE(ModalDialog::openCount(), 0);
    }

    // Exactly the width, as tall as the content; a longer prompt wraps and the window grows.
    void dialogSizesToItsContent() {
        QWidget* shortOne = ModalDialog::show(
            "Kısa", 420, [](auto) { return new DialogBody("Başlık", "Kısa soru.", nullptr, {}); });
        QString longPrompt;
        // Twelve sentences are far too long for one line at a width of 420, so the prompt must
        // wrap.
        for (int i = 0; i < 12; ++i) longPrompt += "Bu uzun açıklama pencerenin içinde sarılır. ";
        QWidget* longOne = ModalDialog::show(
            "Uzun", 420, [&](auto) { return new DialogBody("Başlık", longPrompt, nullptr, {}); });
        settle();
        QCOMPARE(shortOne->width(), 420);
        QCOMPARE(longOne->width(), 420);
        QVERIFY(longOne->height() > shortOne->height() + 40);
        // The expected height is what the dialog's own layout asks for at this width, so the test
        // does not depend on the fonts installed.
        QCOMPARE(shortOne->height(), shortOne->layout()->totalHeightForWidth(420));
        QVERIFY(shortOne->windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(shortOne->minimumSize(), shortOne->maximumSize());  // not resizable
    }

    void dialogGrowsWithItsContent() {
        TextLabel* error = nullptr;
        // The content function runs inside show(), so `error` is set by the time show() returns.
        QWidget* window = ModalDialog::show("PIN", 420, [&](auto) {
            auto* content = new QWidget;
            auto* layout = new QVBoxLayout(content);
            layout->addWidget(new TextLabel("PIN"));
            error = new TextLabel("PIN yanlış. İki deneme hakkınız kaldı.");
            // A hidden widget takes no space in a layout, so the first height is measured without
            // the error line.
            error->hide();
            layout->addWidget(error);
            return new DialogBody("PIN girin", "Kartın PIN'i", content, {});
        });
        settle();
        const int before = window->height();
        // Showing the label makes the layout ask for more height. The dialog cannot be resized by
        // the user, so it has to follow by itself while its width stays at 420.
        error->show();
        settle();
        QVERIFY(window->height() > before);
        QCOMPARE(window->width(), 420);
    }

    void titlesArePlainText() {
        // Qt treats [*] in a window title as the place of the "modified" mark and removes it when
        // the window is not modified. A title with these characters must still arrive unchanged.
        QWidget* dialog =
            ModalDialog::show("Site [*] bağla", 420, [](auto) { return new QWidget; });
        QWidget* tool =
            ToolWindow::show("t", "Sürüm [*]", 600, 620, true, [](auto) { return new QWidget; });
        QCOMPARE(shownTitle(dialog), QString("Site [*] bağla"));
        QCOMPARE(shownTitle(tool), QString("Sürüm [*]"));
    }

    // One window per id: a second show brings the first forward unchanged.
    void toolWindowOnePerId() {
        int built = 0, closes = 0, secondCloses = 0;
        // Both calls share this function, so `built` tells whether the second one created any
        // content.
        auto content = [&](auto) {
            ++built;
            return new QWidget;
        };
        QWidget* first =
            ToolWindow::show("version", "Sürüm", 600, 620, true, content, [&] { ++closes; });
        // The title, size, resizability and callback all differ from the first call. None of them
        // may take effect while the id is in use.
        QWidget* second =
            ToolWindow::show("version", "Başka", 300, 300, false, content, [&] { ++secondCloses; });
        QCOMPARE(second, first);
        QCOMPARE(built, 1);
        QCOMPARE(shownTitle(first), QString("Sürüm"));
        QCOMPARE(first->size(), QSize(600, 620));
        QCOMPARE(ToolWindow::window("version"), first);

        ToolWindow::setTitle("version", "Sürüm geçmişi");
        QCOMPARE(shownTitle(first), QString("Sürüm geçmişi"));
        ToolWindow::setTitle("nothing-open", "x");  // nothing happens

        first->close();
        settle();
        QCOMPARE(closes, 1);
        // The callback of the second call was dropped, not queued behind the first, so closing the
        // window runs only the first one.
        QCOMPARE(secondCloses, 0);
        QCOMPARE(ToolWindow::window("version"), nullptr);

        // The id is free again: a fresh window with new content.
        QWidget* third = ToolWindow::show("version", "Sürüm", 600, 620, true, content, {});
        QCOMPARE(built, 2);
        QVERIFY(third->isVisible());
    }

    void toolWindowClosedByItsContent() {
        int closes = 0;
        ToolWindow::CloseFunction close;
        ToolWindow::show(
            "health", "Sağlık", 600, 560, true,
            [&](auto c) {
                close = c;
                return new QWidget;
            },
            [&] { ++closes; });
        close();
        // The second call finds the window already closed and must not count again.
        close();
        settle();
        QCOMPARE(closes, 1);
        QCOMPARE(ToolWindow::window("health"), nullptr);
    }

    void toolWindowSizes() {
        QWidget* resizable = ToolWindow::show("providers", "Sağlayıcılar", 600, 580, true,
                                              [](auto) { return new QWidget; });
        QCOMPARE(resizable->size(), QSize(600, 580));
        // The width given at the start is also the smallest width, while the height may shrink to
        // minimumHeight.
        QCOMPARE(resizable->minimumSize(), QSize(600, ToolWindow::minimumHeight));
        resizable->resize(400, 200);
        // Both dimensions asked for are too small, so 400 × 200 is raised to 600 × 360.
        QCOMPARE(resizable->size(), QSize(600, 360));

        QWidget* fixed =
            ToolWindow::show("tour", "Tanıtım", 560, 470, false, [](auto) { return new QWidget; });
        QCOMPARE(fixed->size(), QSize(560, 470));
        // Equal limits leave no room for resizing.
        QCOMPARE(fixed->minimumSize(), fixed->maximumSize());
        // Tool windows may go behind others, unlike the dialogs, which stay on top.
        QVERIFY(!(fixed->windowFlags() & Qt::WindowStaysOnTopHint));
    }

    // Return and Escape both run the default-cancel button's action, also from a text field
    // that has the focus.
    void returnAndEscape() {
        int runs = 0;
        QLineEdit* field = nullptr;
        QWidget* window = ModalDialog::show("Keys", 420, [&](auto) {
            field = new QLineEdit;
            return new DialogBody("Başlık", "Soru", field,
                                  {new DialogButton("Vazgeç", {}),
                                   new DefaultCancelButton("Tamam", [&] { ++runs; })});
        });
        // Keyboard focus belongs to the active window, so the keys are sent only after the dialog
        // has become active.
        QVERIFY(QTest::qWaitForWindowActive(window));
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(runs, 1);
        // Escape runs the action of the button and does not close the dialog by itself, so the
        // field is still there for the keys that follow.
        QTest::keyClick(field, Qt::Key_Escape);
        QCOMPARE(runs, 2);
        // The Enter key of the keypad has a key code of its own, different from Return, so it is
        // tested separately.
        QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(runs, 3);
        // An ordinary key must still reach the text field and must not run the action.
        QTest::keyClick(field, Qt::Key_A);
        QCOMPARE(runs, 3);
        QCOMPARE(field->text(), QString("a"));
    }

    void escapeKeyAlone() {
        int escapes = 0;
        QWidget* window = ModalDialog::show("Esc", 420, [&](auto close) {
            auto* body = new DialogBody("Başlık", "", nullptr, {});
            // `close` is captured by value because the action runs long after the content function
            // has returned. The counter belongs to the test and outlives the dialog, so a
            // reference is enough.
            body->layout()->addWidget(new EscapeKey([&escapes, close] {
                ++escapes;
                close();
            }));
            return body;
        });
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_Return);
        // EscapeKey reacts to Escape only. The dialog has no button that could take Return.
        QCOMPARE(escapes, 0);
        QTest::keyClick(window, Qt::Key_Escape);
        QCOMPARE(escapes, 1);
        settle();
        QCOMPARE(ModalDialog::openCount(), 0);
    }

    void dialogButtons() {
        DialogButton ok("OK", {});
        // A title as short as "OK" would give a very narrow button, so a minimum width applies.
        QVERIFY(ok.sizeHint().width() >= DialogButton::minimumTitleWidth);
        DialogButton amp("Kaydet & kapat", {});
        // Qt reads a single & in a button text as the mark of a shortcut letter, so the button
        // doubles it. The accessible name keeps the title as it was given.
        QVERIFY(amp.text().contains("&&"));  // shown as one "&", no mnemonic
        QCOMPARE(amp.accessibleName(), QString("Kaydet & kapat"));
        int clicks = 0;
        DefaultCancelButton button("Kapat", [&] { ++clicks; });
        QVERIFY(button.isProminent());
        button.click();
        QCOMPARE(clicks, 1);
    }

    void boxGroups() {
        BoxGroup untitled("", {boxInfo("Sürüm", "1.0"), boxInfo("Yapı", "42")});
        // Each of the two rows has a label and a value, which makes four. A title line would be
        // the fifth.
        QCOMPARE(untitled.findChildren<TextLabel*>().size(), 4);  // no title line
        const auto rules = untitled.findChildren<HairlineRule*>();
        QCOMPARE(rules.size(), 1);
        // The rule starts at 16, where the row's contents begin, and not at 48 as in a
        // SettingsGroup, whose rows leave room for an icon.
        QCOMPARE(rules.front()->leadingInset(), 16);
        QCOMPARE(untitled.box()->radius(), 10.0);
    }

    // Rows are padded 16 × 11 in the box; a note stands 8 pixels below the box it follows.
    void boxLayout() {
        auto* main = new QWidget;
        auto* column = new QVBoxLayout(main);
        // Without margins or spacing in the column, the gap measured below can only come from the
        // note itself.
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        QWidget* row = boxStatus(UI::green, "Kart takılı", "");
        auto* group = new BoxGroup("Durum", {row});
        auto* note = new BoxNote("Not metni");
        column->addWidget(group);
        column->addWidget(note);
        main->resize(500, 400);
        main->show();
        settle();
        QCOMPARE(row->mapTo(group->box(), QPoint(0, 0)), QPoint(16, 11));
        // The padding of 16 on both sides takes 32 from the width of the box.
        QCOMPARE(row->width(), group->box()->width() - 32);
        auto* noteText = note->findChild<TextLabel*>();
        // The point at y = height is the first one below the box, so the difference to the note is
        // the gap itself, with no correction by one.
        const int boxBottom = group->box()->mapTo(main, QPoint(0, group->box()->height())).y();
        QCOMPARE(noteText->mapTo(main, QPoint(0, 0)).y(), boxBottom + 8);
        QCOMPARE(noteText->mapTo(note, QPoint(0, 0)).x(), 4);
        // boxStatus without detail shows the title alone.
        QCOMPARE(row->findChildren<TextLabel*>().size(), 1);
    }

    void boxInfoLabelWidth() {
        QWidget* info = boxInfo("Seri numarası", "0123456789");
        info->resize(500, 40);
        info->show();
        settle();
        const auto labels = info->findChildren<TextLabel*>();
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels[0]->width(), 158);
        // The label column has a fixed width, so the value starts at 158 + 12 = 170 whatever the
        // label says.
        QCOMPARE(labels[1]->x(), 158 + 12);
        // The value can be selected with the mouse, so that it can be copied.
        QVERIFY(labels[1]->textInteractionFlags() & Qt::TextSelectableByMouse);
        // The row was created without a parent, so the test deletes it.
        delete info;
    }

    void boxLinkShowsTheAddressWithoutAText() {
        QWidget* bare = boxLink("Site", "https://example.com/destek");
        QWidget* named = boxLink("Site", "https://example.com/destek", "Destek sayfası");
        // Without a third argument the address itself becomes the visible text. With one, only
        // that text is shown.
        QCOMPARE(bare->findChild<LinkLabel*>()->text(), QString("https://example.com/destek"));
        QCOMPARE(named->findChild<LinkLabel*>()->text(), QString("Destek sayfası"));
        delete bare;
        delete named;
    }

    void toolWindowLayout() {
        auto* main = new QLabel("body");
        auto* button = new DialogButton("Kapat", {});
        ToolWindowLayout layout("Sürüm", "Ayrıntılar", main, {button});
        layout.resize(600, 620);
        layout.show();
        settle();
        const auto labels = layout.findChildren<TextLabel*>();
        // The first label found is the title. It stands 28 pixels in, the same side margin as the
        // body and the buttons.
        QCOMPARE(labels[0]->pos(), QPoint(28, 22));
        QCOMPARE(labels[0]->font().pixelSize(), 22);
        QCOMPARE(main->mapTo(&layout, QPoint(0, 0)).x(), 28);
        // The button sits inside nested widgets, so its position is converted to the coordinates
        // of the whole layout before it is compared.
        const QRect buttonRect(button->mapTo(&layout, QPoint(0, 0)), button->size());
        QCOMPARE(layout.width() - buttonRect.right() - 1, 28);
        auto* rule = layout.findChild<HairlineRule*>();
        // The rule above the buttons runs across the full width and ignores the side margins of
        // 28.
        QCOMPARE(rule->width(), 600);
        // The rule is one pixel high, so y = 1 inside it is the first line below. The buttons
        // start 14 pixels further down.
        QCOMPARE(buttonRect.top(), rule->mapTo(&layout, QPoint(0, 1)).y() + 14);
    }
};

QTEST_MAIN(WindowsTest)
#include "Windows_test.moc"
