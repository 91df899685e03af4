// The view tests' one press: it reaches a control a person could press, by each of the three
// ways, and refuses, without pressing, one that is hidden, transparent, disabled, covered or
// outside the window.
#include "tests/host/app/support/press.h"
#include "tests/host/app/support/qt_application.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace tamberlyn {
namespace {

// Buttons as a screen reader meets them once accessibility is on: a role and a name.
constexpr const char* controls = R"(
import QtQuick
import QtQuick.Controls
Item {
  width: 400; height: 300
  component Pressable: Button { Accessible.role: Accessible.Button; Accessible.name: text }
  Pressable { objectName: "plain"; x: 10; y: 10; text: "Plain" }
  Pressable { objectName: "hidden"; x: 10; y: 60; visible: false; text: "Hidden" }
  Pressable { objectName: "disabled"; x: 10; y: 110; enabled: false; text: "Disabled" }
  Pressable { objectName: "covered"; x: 200; y: 10; text: "Covered" }
  MouseArea { objectName: "cover"; x: 190; y: 0; width: 200; height: 80 }
  Item { opacity: 0; Pressable { objectName: "transparent"; x: 200; y: 110; text: "Transparent" } }
  Pressable { objectName: "outside"; x: 500; y: 10; text: "Outside" }
}
)";

class PressTest : public ::testing::Test {
protected:
  void SetUp() override {
    QQmlComponent component(&engine_);
    component.setData(controls, QUrl());
    root_.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(root_) << component.errorString().toStdString();
    window_.resize(400, 300);
    root_->setParentItem(window_.contentItem());
    window_.show();
    window_.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_, testing::viewDeadlineMs));
  }
  QQuickItem* control(const char* name) const {
    return root_->findChild<QQuickItem*>(QString::fromLatin1(name));
  }

  QGuiApplication& app_ = testing::qtApplication();
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
};

TEST_F(PressTest, PressesOnlyWhatAPersonCouldPressByEachWay) {
  struct Refusal {
    const char* name;
    const char* why;
  };
  const Refusal refusals[] = {{"hidden", "does not show"},
                              {"transparent", "does not show"},
                              {"disabled", "is disabled"},
                              {"covered", "is covered by cover"},
                              {"outside", "lies outside the window"}};
  // The screen reader's way is met on the app's own controls (the tray panel's Pair button):
  // a stock button answers its press action only while a screen reader is running.
  for (const auto way : {testing::PressBy::mouse, testing::PressBy::keyboard}) {
    SCOPED_TRACE(static_cast<int>(way));
    QSignalSpy plain(control("plain"), SIGNAL(clicked()));
    EXPECT_TRUE(testing::press(control("plain"), way));
    EXPECT_EQ(plain.count(), 1);
    for (const auto& refusal : refusals) {
      auto* button = control(refusal.name);
      ASSERT_TRUE(button) << refusal.name;
      QSignalSpy clicks(button, SIGNAL(clicked()));
      const auto pressed = testing::press(button, way);
      EXPECT_FALSE(pressed) << refusal.name;
      EXPECT_NE(std::string(pressed.message()).find(refusal.why), std::string::npos)
          << pressed.message();
      EXPECT_EQ(clicks.count(), 0) << refusal.name;
    }
  }
  EXPECT_FALSE(testing::press(nullptr));
}

} // namespace
} // namespace tamberlyn
