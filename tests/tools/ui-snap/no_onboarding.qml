// Takes the app's models but holds no onboarding: a walk to an onboarding step cannot happen.
import QtQuick

Rectangle {
  required property var host
  required property var nav
  color: "white"
}
