#include "design/symbols.h"

#include <array>

namespace tamberlyn::design {

namespace {
// Material Icons code points (Debian's fonts-material-design-icons-iconfont). Device-specific
// symbols fall back to the nearest generic device.
constexpr std::array<SymbolGlyph, 63> table = {{
    {"sun.max", 0xE518},                       // light_mode
    {"moon", 0xE51C},                          // dark_mode
    {"moon.zzz", 0xF03D},                      // nightlight
    {"display", 0xEF5B},                       // monitor
    {"display.2", 0xE30C},                     // desktop_windows
    {"gearshape", 0xE8B8},                     // settings
    {"gearshape.fill", 0xE8B8},                // settings
    {"qrcode", 0xEF6B},                        // qr_code
    {"ipad.and.iphone", 0xE1B1},               // devices
    {"iphone", 0xE32C},                        // smartphone
    {"ipad", 0xE32F},                          // tablet
    {"laptopcomputer", 0xE31E},                // laptop
    {"macmini", 0xE30A},                       // computer
    {"desktopcomputer", 0xE30C},               // desktop_windows
    {"macstudio", 0xE30A},                     // computer
    {"macpro.gen3", 0xE30A},                   // computer
    {"circle", 0xE836},                        // radio_button_unchecked
    {"circle.fill", 0xEF4A},                   // circle
    {"exclamationmark.circle.fill", 0xE000},   // error
    {"xmark.circle", 0xE888},                  // highlight_off
    {"xmark.circle.fill", 0xE5C9},             // cancel
    {"xmark.octagon.fill", 0xE99A},            // dangerous
    {"info", 0xE88E},                          // info
    {"info.circle", 0xE88E},                   // info
    {"info.circle.fill", 0xE88E},              // info
    {"checkmark", 0xE5CA},                     // check
    {"checkmark.circle.fill", 0xE86C},         // check_circle
    {"plus", 0xE145},                          // add
    {"xmark", 0xE5CD},                         // close
    {"sidebar.left", 0xF114},                  // view_sidebar
    {"lock.shield", 0xE32A},                   // security
    {"lock.shield.fill", 0xE32A},              // security
    {"questionmark", 0xEB8B},                  // question_mark
    {"questionmark.circle", 0xE887},           // help
    {"chevron.down", 0xE5CF},                  // expand_more
    {"chevron.left", 0xE5CB},                  // chevron_left
    {"timer", 0xE425},                         // timer
    {"clock.badge.xmark", 0xE8B5},             // schedule
    {"clock.arrow.circlepath", 0xE889},        // history
    {"doc.on.doc", 0xE14D},                    // content_copy
    {"doc.on.clipboard", 0xE14F},              // content_paste
    {"rectangle.dashed.badge.record", 0xE0E2}, // screen_share
    {"hand.point.up.left.fill", 0xE913},       // touch_app
    {"video", 0xE04B},                         // videocam
    {"video.fill", 0xE04B},                    // videocam
    {"mic.fill", 0xE029},                      // mic
    {"power", 0xE8AC},                         // power_settings_new
    {"circle.lefthalf.filled", 0xE3AB},        // brightness_6
    {"ellipsis", 0xE5D3},                      // more_horiz
    {"exclamationmark.triangle", 0xE002},      // warning
    {"exclamationmark.triangle.fill", 0xE002}, // warning
    {"arrow.clockwise", 0xE5D5},               // refresh
    {"person.badge.key", 0xE73C},              // key
    {"person.badge.key.fill", 0xE73C},         // key
    {"sparkles", 0xE65F},                      // auto_awesome
    {"trash", 0xE872},                         // delete
    {"checkmark.shield", 0xE8E8},              // verified_user
    {"wifi", 0xE63E},                          // wifi
    {"keyboard", 0xE312},                      // keyboard
    {"square.and.arrow.up", 0xF09B},           // upload
    // --- Activity ---
    {"link", 0xE157},                          // link
    {"waveform", 0xE1B8},                      // graphic_eq
    {"doc.text.magnifyingglass", 0xE880},      // find_in_page
}};
} // namespace

std::optional<char32_t> symbolCodepoint(std::string_view name) {
  for (const auto& entry : table)
    if (entry.name == name)
      return entry.codepoint;
  return std::nullopt;
}

std::span<const SymbolGlyph> symbolTable() {
  return table;
}

} // namespace tamberlyn::design
