// The "Send files…" chooser against a stand-in for the desktop portal on a private bus: what it
// asks the portal, and each way an answer ends (files chosen, cancelled, the portal failing, no
// portal at all, a portal that refuses the call), each in exactly one signal. And the app's own
// dialog's modules are found where they are installed.
#include "host/app/ui/file_chooser.h"
#include "tests/host/app/support/qt_application.h"
#include "tests/platform/support/fake_logind.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QQmlEngine>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <optional>

namespace tamberlyn {
namespace {

// The portal's FileChooser: takes OpenFile, returns the request object named by the caller's
// token and, when scripted to, sends that request's Response.
class FakePortal : public QDBusVirtualObject {
public:
  std::optional<uint> response; // none: never answers
  QStringList uris;             // sent with response 0
  bool refuse = false;          // the call itself fails
  QList<QVariant> asked;        // the last OpenFile's arguments

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QLatin1String("OpenFile"))
      return false;
    asked = message.arguments();
    if (refuse) {
      connection.send(message.createErrorReply(QDBusError::AccessDenied, "no"));
      return true;
    }
    const auto options = qdbus_cast<QVariantMap>(asked.value(2));
    auto sender = message.service().mid(1);
    sender.replace('.', '_');
    const QString path = "/org/freedesktop/portal/desktop/request/" + sender + "/" +
                         options.value("handle_token").toString();
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
    if (response) {
      auto signal = QDBusMessage::createTargetedSignal(message.service(), path,
                                                       FileChooser::requestInterface, "Response");
      signal << *response << QVariantMap{{"uris", uris}};
      connection.send(signal);
    }
    return true;
  }
};

class FileChooserTest : public test::PrivateBusTest {
protected:
  void SetUp() override {
    testing::qtApplication();
    PrivateBusTest::SetUp();
    if (busMissing())
      return;
    const auto address = QString::fromStdString(bus_->address());
    client_ = QDBusConnection::connectToBus(address, "chooser-client");
    portalBus_ = QDBusConnection::connectToBus(address, "chooser-portal");
    ASSERT_TRUE(client_.isConnected() && portalBus_.isConnected());
    chooser_.connectionName = "chooser-client";
  }
  void TearDown() override {
    QDBusConnection::disconnectFromBus("chooser-client");
    QDBusConnection::disconnectFromBus("chooser-portal");
  }
  void servePortal() {
    ASSERT_TRUE(portalBus_.registerVirtualObject(FileChooser::portalPath, &portal_));
    ASSERT_TRUE(portalBus_.registerService(FileChooser::portalService));
  }

  QDBusConnection client_{QString()};
  QDBusConnection portalBus_{QString()};
  FakePortal portal_;
  FileChooser chooser_;
};

TEST_F(FileChooserTest, EachAnswerOfThePortalEndsInOneSignal) {
  if (busMissing())
    return;
  ASSERT_NO_FATAL_FAILURE(servePortal());
  struct Case {
    const char* what;
    std::optional<uint> response;
    bool refuse;
    QStringList uris;
    const char* ending; // "chosen", "cancelled" or "unavailable"
  };
  const std::vector<Case> cases = {
      {"two files chosen", 0u, false, {"file:///tmp/a%20b.txt", "file:///tmp/c.png"}, "chosen"},
      {"cancelled", 1u, false, {}, "cancelled"},
      {"the portal's dialog failed", 2u, false, {}, "unavailable"},
      {"the call refused", std::nullopt, true, {}, "unavailable"},
  };
  for (const auto& c : cases) {
    portal_.response = c.response;
    portal_.refuse = c.refuse;
    portal_.uris = c.uris;
    QSignalSpy chosen(&chooser_, &FileChooser::chosen);
    QSignalSpy cancelled(&chooser_, &FileChooser::cancelled);
    QSignalSpy unavailable(&chooser_, &FileChooser::unavailable);
    chooser_.open(nullptr, "Send to Kitchen tablet", "Send");
    EXPECT_TRUE(chooser_.asking()) << c.what;
    const std::string ending = c.ending;
    QSignalSpy& expected = ending == "chosen"      ? chosen
                           : ending == "cancelled" ? cancelled
                                                   : unavailable;
    ASSERT_TRUE(expected.wait(10000)) << c.what;
    EXPECT_EQ(chosen.count() + cancelled.count() + unavailable.count(), 1) << c.what;
    EXPECT_FALSE(chooser_.asking()) << c.what;
    if (ending == "chosen") {
      EXPECT_EQ(chosen.first().first().value<QList<QUrl>>(),
                (QList<QUrl>{QUrl("file:///tmp/a%20b.txt"), QUrl("file:///tmp/c.png")}));
    }
    // What the portal was asked: no parent window here, the title, any number of files and the
    // accept button's label.
    ASSERT_EQ(portal_.asked.size(), 3) << c.what;
    EXPECT_EQ(portal_.asked[0].toString(), QString()) << c.what;
    EXPECT_EQ(portal_.asked[1].toString(), "Send to Kitchen tablet") << c.what;
    const auto options = qdbus_cast<QVariantMap>(portal_.asked[2]);
    EXPECT_TRUE(options.value("multiple").toBool()) << c.what;
    EXPECT_EQ(options.value("accept_label").toString(), "Send") << c.what;
  }
}

TEST_F(FileChooserTest, WithoutAPortalTheCallerIsToldToUseItsOwnDialog) {
  if (busMissing())
    return;
  QSignalSpy unavailable(&chooser_, &FileChooser::unavailable);
  chooser_.open(nullptr, "Send", "Send");
  ASSERT_TRUE(unavailable.wait(10000));
  EXPECT_FALSE(chooser_.asking());
}

TEST_F(FileChooserTest, AResponseToAnotherRequestIsNotTaken) {
  if (busMissing())
    return;
  ASSERT_NO_FATAL_FAILURE(servePortal());
  portal_.response.reset(); // the portal holds the dialog open
  QSignalSpy chosen(&chooser_, &FileChooser::chosen);
  QSignalSpy unavailable(&chooser_, &FileChooser::unavailable);
  chooser_.open(nullptr, "Send", "Send");
  // Another request's object answers: not this one's.
  auto stray = QDBusMessage::createTargetedSignal(client_.baseService(),
                                                  "/org/freedesktop/portal/desktop/request/x/y",
                                                  FileChooser::requestInterface, "Response");
  stray << 0u << QVariantMap{{"uris", QStringList{"file:///etc/passwd"}}};
  portalBus_.send(stray);
  // A round trip from each end after it: the bus has passed the stray signal on by then.
  const auto ping = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId");
  ASSERT_EQ(portalBus_.call(ping).type(), QDBusMessage::ReplyMessage);
  ASSERT_EQ(client_.call(ping).type(), QDBusMessage::ReplyMessage);
  QCoreApplication::processEvents();
  EXPECT_EQ(chosen.count(), 0);
  EXPECT_TRUE(chooser_.asking());
}

TEST(FileChooserDialog, TheAppsOwnDialogLoadsWhereItsModulesAreInstalled) {
  testing::qtApplication();
  QQmlEngine installed;
  EXPECT_TRUE(FileChooser::builtInDialogLoads(installed));
}

} // namespace
} // namespace tamberlyn
