// Notifications and the file manager on a private session bus (see session-bus.conf, run by
// dbus-run-session): python3-dbusmock stands in for the notification server and for the file
// manager, and its call log says what reached them.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QProcess>
#include <QUrl>
#include <QWidget>
#include <memory>
#include <thread>

#include "../QtTestApp.h"
#include "../StandardError.h"
#include "TestSupport.h"
#include "app/desktop/DesktopShare.h"
#include "app/desktop/SystemNotification.h"
#include "app/model/AppearanceMode.h"
#include "app/model/DesktopColorScheme.h"

TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::app;
using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

const QString notifications = QStringLiteral("org.freedesktop.Notifications");
const QString fileManager = QStringLiteral("org.freedesktop.FileManager1");

bool registered(const QString& name) {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

// One python3-dbusmock service on the session bus while the object lives.
class MockService {
public:
    MockService(QString name, QString path, QStringList arguments)
        : name_(std::move(name)), path_(std::move(path)) {
        process_.setProgram(QString::fromLatin1(python()));
        process_.setArguments(QStringList{"-m", "dbusmock"} + arguments);
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start();
        ok_ = waitUntil([&] { return registered(name_); });
    }
    ~MockService() {
        process_.terminate();
        process_.waitForFinished(5000);
        waitUntil([&] { return !registered(name_); });
    }
    bool ok() const { return ok_; }

    struct Call {
        QString method;
        QVariantList arguments;
    };
    // The calls the service has received, in order.
    std::vector<Call> calls() const { return mockCall("GetCalls", {}).value(); }
    std::vector<Call> callsOf(const QString& method) const {
        std::vector<Call> out;
        for (const Call& c : calls())
            if (c.method == method) out.push_back(c);
        return out;
    }

    // A method on the main object's interface that answers nothing.
    void addMethod(const QString& interface, const QString& method, const QString& signature) {
        ASSERT_TRUE(mockCall("AddMethod", {interface, method, signature, QString(), QString()}));
    }
    // One that answers what the Python `code` puts in `ret` (replacing an earlier one).
    void addMethod(const QString& interface, const QString& method, const QString& in,
                   const QString& out, const QString& code) {
        ASSERT_TRUE(mockCall("AddMethod", {interface, method, in, out, code}));
    }
    // Emits a signal from the main object.
    void emitSignal(const QString& interface, const QString& name, const QString& signature,
                    const QVariantList& arguments) {
        QVariantList wrapped;
        for (const QVariant& a : arguments) wrapped << a;
        ASSERT_TRUE(mockCall("EmitSignal", {interface, name, signature, wrapped}));
    }

private:
    std::optional<std::vector<Call>> mockCall(const QString& method,
                                              const QVariantList& arguments) const {
        QDBusMessage m = QDBusMessage::createMethodCall(
            name_, path_, QStringLiteral("org.freedesktop.DBus.Mock"), method);
        m.setArguments(arguments);
        const QDBusMessage reply = QDBusConnection::sessionBus().call(m);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            ADD_FAILURE() << reply.errorMessage().toStdString();
            return std::nullopt;
        }
        std::vector<Call> out;
        if (reply.arguments().isEmpty()) return out;
        // a(tsav): time, method, arguments.
        const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            Call call;
            quint64 time = 0;
            list.beginStructure();
            list >> time >> call.method;
            list.beginArray();
            while (!list.atEnd()) {
                QDBusVariant value;
                list >> value;
                call.arguments << value.variant();
            }
            list.endArray();
            list.endStructure();
            out.push_back(call);
        }
        list.endArray();
        return out;
    }

    QString name_, path_;
    QProcess process_;
    bool ok_ = false;
};

std::unique_ptr<MockService> notificationServer(const QStringList& extra = {}) {
    auto server =
        std::make_unique<MockService>(notifications, "/org/freedesktop/Notifications",
                                      QStringList{"--template", "notification_daemon"} + extra);
    EXPECT_TRUE(server->ok());
    return server;
}

// Addresses given to QDesktopServices::openUrl for "file" addresses.
class OpenedFolders : public QObject {
    Q_OBJECT
public:
    OpenedFolders() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~OpenedFolders() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls << url; }
};

}  // namespace

// The desktop's colour scheme through the freedesktop settings portal, followed while running.
TEST(DesktopColorScheme, FollowsThePortalAndQtThemeChanges) {
    const QString service = QString::fromLatin1(DesktopColorScheme::portalService);
    const QString path = QString::fromLatin1(DesktopColorScheme::portalPath);
    const QString settings = QString::fromLatin1(DesktopColorScheme::settingsInterface);
    const QString group = QStringLiteral("org.freedesktop.appearance");
    const QString key = QStringLiteral("color-scheme");
    AppearanceMode(AppearanceMode::system).select();
    ui::applyAppearance(ui::Appearance::light);
    DesktopColorScheme& scheme = DesktopColorScheme::shared();
    int changes = 0;
    QObject::connect(&scheme, &DesktopColorScheme::changed, [&] { ++changes; });
    QWidget window;

    auto portal =
        std::make_unique<MockService>(service, path, QStringList{service, path, settings});
    ASSERT_TRUE(portal->ok());
    portal->addMethod(settings, "ReadOne", "ss", "v", "ret = dbus.UInt32(1)");
    scheme.start();
    ASSERT_TRUE(waitUntil([] { return ui::currentAppearance() == ui::Appearance::dark; }));
    EXPECT_EQ(changes, 1);  // from the platform's light to the desktop's dark
    const auto read = portal->callsOf("ReadOne");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].arguments, (QVariantList{group, key}));

    // The desktop switches to light while the application runs.
    portal->addMethod(settings, "ReadOne", "ss", "v", "ret = dbus.UInt32(2)");
    portal->emitSignal(settings, "SettingChanged", "ssv",
                       {group, key, QVariant::fromValue(QDBusVariant(2u))});
    ASSERT_TRUE(waitUntil([] { return ui::currentAppearance() == ui::Appearance::light; }));
    EXPECT_EQ(changes, 2);

    // Another setting changes nothing; a forced appearance stays while the desktop moves.
    portal->emitSignal(settings, "SettingChanged", "ssv",
                       {QStringLiteral("org.gnome.desktop.interface"), key,
                        QVariant::fromValue(QDBusVariant(1u))});
    AppearanceMode(AppearanceMode::light).select();
    portal->emitSignal(settings, "SettingChanged", "ssv",
                       {group, key, QVariant::fromValue(QDBusVariant(1u))});
    ASSERT_TRUE(waitUntil([&] { return changes == 3; }));
    EXPECT_EQ(ui::currentAppearance(), ui::Appearance::light);
    // Back to "same as system": the desktop's dark at once.
    AppearanceMode(AppearanceMode::system).select();
    EXPECT_EQ(ui::currentAppearance(), ui::Appearance::dark);

    // "No preference" falls back to the platform theme's palette (light on this platform).
    portal->emitSignal(settings, "SettingChanged", "ssv",
                       {group, key, QVariant::fromValue(QDBusVariant(0u))});
    ASSERT_TRUE(waitUntil([] { return ui::currentAppearance() == ui::Appearance::light; }));
    EXPECT_EQ(changes, 4);

    // Qt's theme change (sent to every window at once) asks the desktop again, once; an older
    // portal answers through Read, its value wrapped twice.
    portal.reset();
    auto older = std::make_unique<MockService>(service, path, QStringList{service, path, settings});
    ASSERT_TRUE(older->ok());
    older->addMethod(settings, "Read", "ss", "v", "ret = dbus.UInt32(1, variant_level=2)");
    QWidget other;
    for (QWidget* w : {&window, &other}) {
        QEvent themeChange(QEvent::ThemeChange);
        QCoreApplication::sendEvent(w, &themeChange);
    }
    ASSERT_TRUE(waitUntil([] { return ui::currentAppearance() == ui::Appearance::dark; }));
    EXPECT_EQ(older->callsOf("Read").size(), 1u);
    EXPECT_EQ(changes, 5);

    // Without any portal on the bus the platform palette decides, without waiting.
    older.reset();
    QEvent themeChange(QEvent::ThemeChange);
    QCoreApplication::sendEvent(&window, &themeChange);
    ASSERT_TRUE(waitUntil([] { return ui::currentAppearance() == ui::Appearance::light; }));
}

TEST(SystemNotification, NotifyCarriesTheTitleAndTheEscapedBody) {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    auto server = notificationServer();
    StandardError err;
    const std::string title = "Klasör izleme: 1 dosya imzalandı <tamam>";
    const std::string body = "a<b>&c \"d\" 'e'.pdf\nİkinci satır &amp;";
    SystemNotification::show(title, body);
    // Folder watch posts from its own thread.
    std::thread([&] { SystemNotification::show(title, body); }).join();
    ASSERT_TRUE(waitUntil([&] { return server->callsOf("Notify").size() == 2; }));

    for (const auto& call : server->callsOf("Notify")) {
        ASSERT_EQ(call.arguments.size(), 8);
        EXPECT_EQ(call.arguments[0].toString(), "Tavremul");
        EXPECT_EQ(call.arguments[1].toUInt(), 0u);  // a new notification each time
        EXPECT_EQ(call.arguments[3].toString(), QString::fromStdString(title));
        EXPECT_EQ(call.arguments[4].toString(),
                  QString::fromUtf8("a&lt;b&gt;&amp;c \"d\" 'e'.pdf\nİkinci satır &amp;amp;"));
        EXPECT_EQ(call.arguments[7].toInt(), -1);
    }
    EXPECT_EQ(err.text(), "");
}

TEST(SystemNotification, AServerWithoutBodyMarkupGetsTheBodyAsItIs) {
    auto server = notificationServer({"--parameters", R"({"capabilities": "body actions"})"});
    SystemNotification::show("Başlık", "a<b>&c");
    ASSERT_TRUE(waitUntil([&] { return server->callsOf("Notify").size() == 1; }));
    EXPECT_EQ(server->callsOf("Notify")[0].arguments[4].toString(), "a<b>&c");
}

TEST(SystemNotification, WithoutAServerOneLinePerCallAndNoWait) {
    ASSERT_FALSE(registered(notifications));
    StandardError err;
    QElapsedTimer timer;
    timer.start();
    SystemNotification::show("Başlık", "gövde");
    EXPECT_LT(timer.elapsed(), 1000);  // the GUI thread does not wait for the bus
    ASSERT_TRUE(waitUntil([&] { return err.lines().size() == 1; }, 5000)) << err.text();
    std::thread([] { SystemNotification::show("Başlık", "gövde"); }).join();
    ASSERT_TRUE(waitUntil([&] { return err.lines().size() == 2; }, 5000)) << err.text();
    for (const std::string& line : err.lines())
        EXPECT_EQ(line.rfind("[bildirim] gösterilemedi: ", 0), 0u) << line;
    EXPECT_NE(err.lines()[0].find("org.freedesktop.Notifications"), std::string::npos)
        << err.text();
}

TEST(DesktopShare, ShowInFileManagerSelectsTheFileOrOpensItsFolder) {
    TempDir dir;
    const fs::path file = dir / "İmzalı belge #1.pdf";
    writeFile(file, std::string("%PDF"));
    OpenedFolders opened;
    {
        MockService manager(fileManager, "/org/freedesktop/FileManager1",
                            {fileManager, "/org/freedesktop/FileManager1", fileManager});
        ASSERT_TRUE(manager.ok());
        manager.addMethod(fileManager, "ShowItems", "ass");
        DesktopShare::showInFileManager(file);
        ASSERT_TRUE(waitUntil([&] { return manager.callsOf("ShowItems").size() == 1; }));
        const auto call = manager.callsOf("ShowItems")[0];
        ASSERT_EQ(call.arguments.size(), 2);
        const QStringList uris = call.arguments[0].toStringList();
        ASSERT_EQ(uris.size(), 1);
        EXPECT_EQ(QUrl(uris[0]).toLocalFile().toStdString(), file.string());
        EXPECT_TRUE(uris[0].startsWith("file:///")) << uris[0];
        EXPECT_TRUE(uris[0].contains("%20")) << uris[0];
        EXPECT_TRUE(uris[0].contains("%231.pdf")) << uris[0];
        EXPECT_EQ(call.arguments[1].toString(), "");
        EXPECT_TRUE(opened.urls.isEmpty());
    }

    // No file manager on the bus: the folder opens instead.
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
    DesktopShare::showInFileManager(file);
    ASSERT_TRUE(waitUntil([&] { return opened.urls.size() == 1; }));
    EXPECT_EQ(opened.urls[0], folder);

    // A moved file: its former folder opens; a folder that is gone too: nothing.
    fs::remove(file);
    DesktopShare::showInFileManager(file);
    ASSERT_EQ(opened.urls.size(), 2);
    EXPECT_EQ(opened.urls[1], folder);
    DesktopShare::showInFileManager(dir / "gone" / "x.pdf");
    QCoreApplication::processEvents();
    EXPECT_EQ(opened.urls.size(), 2);
}

#include "SessionBus_test.moc"
