// The PIN field and the buffer behind it: every way of typing reaches the buffer and nothing
// else (the line edit holds only placeholder characters, nothing can be copied out), and every
// byte the buffer held is wiped.
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QtTest>
#include <cstring>

#include "ui/PinField.h"
#include "ui/SecretText.h"

using namespace tavremul::ui;

class PinFieldTest : public QObject {
    Q_OBJECT

private slots:
    void everyWayOfTypingEditsThePinAndNothingElse() {
        SecretText pin;
        PinField field(pin);
        field.show();
        QVERIFY(QTest::qWaitForWindowExposed(&field));
        QCOMPARE(field.echoMode(), QLineEdit::Password);

        QTest::keyClicks(&field, "12");
        QKeyEvent letter(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("ş"));
        QCoreApplication::sendEvent(&field, &letter);
        QTest::keyClicks(&field, "4");
        QCOMPARE(pin.text(), std::string("12ş4"));
        QTest::keyClick(&field, Qt::Key_Backspace);
        QTest::keyClick(&field, Qt::Key_Backspace);
        QCOMPARE(pin.text(), std::string("12"));
        QTest::keyClick(&field, Qt::Key_Left);  // the cursor stays at the end
        QTest::keyClicks(&field, "9");
        QCOMPARE(pin.text(), std::string("129"));
        QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);  // select all, then replace
        QTest::keyClicks(&field, "5");
        QCOMPARE(pin.text(), std::string("5"));

        QGuiApplication::clipboard()->setText(QStringLiteral("678\n"));
        QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(pin.text(), std::string("5678"));
        QGuiApplication::clipboard()->clear();

        QInputMethodEvent composed;
        composed.setCommitString(QStringLiteral("0"));
        QCoreApplication::sendEvent(&field, &composed);
        QCOMPARE(pin.text(), std::string("56780"));

        // Undo, copy and a middle click put nothing into the line edit and take nothing out.
        QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier);
        QTest::keyClick(&field, Qt::Key_C, Qt::ControlModifier);
        if (QGuiApplication::clipboard()->supportsSelection())
            QGuiApplication::clipboard()->setText(QStringLiteral("111"), QClipboard::Selection);
        QTest::mouseClick(&field, Qt::MiddleButton);
        QCOMPARE(pin.text(), std::string("56780"));
        QCOMPARE(field.text(), QString(5, QLatin1Char('x')));
        QVERIFY(QGuiApplication::clipboard()->text() != QStringLiteral("56780"));

        // Text set on the line edit another way is not taken: the field shows the length again.
        field.setText(QStringLiteral("999"));
        QCOMPARE(pin.text(), std::string("56780"));
        QCOMPARE(field.text(), QString(5, QLatin1Char('x')));

        QTest::keyClick(&field, Qt::Key_Backspace, Qt::ControlModifier);
        QVERIFY(pin.empty());
        QCOMPARE(field.text(), QString());

        // A character beyond the 16-bit range is one character of four bytes; control
        // characters and a lone surrogate are dropped.
        QInputMethodEvent wide;
        wide.setCommitString(QString::fromUtf8("\xF0\x9F\x94\x91") + QChar(0xD800) + QChar(0x07));
        QCoreApplication::sendEvent(&field, &wide);
        QCOMPARE(pin.text(), std::string("\xF0\x9F\x94\x91"));
        QCOMPARE(field.text(), QStringLiteral("x"));

        // A change made to the buffer from outside shows after refresh().
        pin.assign("12");
        field.refresh();
        QCOMPARE(field.text(), QStringLiteral("xx"));
    }

    void everyByteTheBufferHeldIsWiped() {
        SecretText secret;
        const char* buffer = secret.bufferForTesting();
        secret.append("98765");
        secret.removeLast();
        QCOMPARE(secret.text(), std::string("9876"));
        QCOMPARE(buffer[4], '\0');                         // the removed character's byte
        for (int i = 0; i < 600; ++i) secret.append("7");  // never moves
        QCOMPARE(secret.bufferForTesting(), buffer);
        QVERIFY(!secret.append(std::string(SecretText::capacity, '1')));
        secret.clear();
        for (std::size_t i = 0; i < 604; ++i) QCOMPARE(buffer[i], '\0');

        secret.assign(" \t4 2\t ");
        SecretText trimmed = secret.trimmed();
        QCOMPARE(trimmed.text(), std::string("4 2"));
        const char* source = trimmed.bufferForTesting();
        SecretText moved(std::move(trimmed));
        QCOMPARE(moved.text(), std::string("4 2"));
        QVERIFY(trimmed.empty());
        QCOMPARE(std::memcmp(source, "\0\0\0", 3), 0);

        // Cut on a character border at the capacity; characters counted as the field shows
        // them.
        SecretText full(std::string(SecretText::capacity - 1, '1') + "ş");
        QCOMPARE(full.size(), SecretText::capacity - 1);
        QCOMPARE(SecretText("aşb").characterCount(), 3);
    }
};

QTEST_MAIN(PinFieldTest)
#include "PinField_test.moc"
