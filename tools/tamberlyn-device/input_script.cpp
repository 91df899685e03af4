/*
 * Turns a semicolon-separated script into input events, in script order. A single loop cuts out
 * one command at a time, splits it into a verb and its words, and appends the events it stands
 * for. The pointer's place is carried from command to command, so a click lands where the last
 * move left it. The first command that cannot be read or is out of range ends the parse, and its
 * message is returned in place of the events gathered so far.
 */
#include "tools/tamberlyn-device/input_script.h"

#include <charconv>
#include <optional>
#include <sstream>

namespace tamberlyn {
namespace {

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;)
    out.push_back(word);
  return out;
}

std::optional<double> decimal(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that does not fit, so the end is checked too: "0.5x"
  // reads 0.5 but is refused.
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The range is that of `Int`: for a 16-bit unsigned key code, "70000" overflows and "-1" does not
// parse, and both give nullopt.
template <typename Int> std::optional<Int> whole(const std::string& text) {
  Int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

} // namespace

std::variant<std::vector<InputEvent>, std::string> parseInputScript(std::string_view script) {
  std::vector<InputEvent> events;
  // A click before any move lands in the middle of the screen.
  double x = 0.5;
  double y = 0.5;
  std::size_t at = 0;
  while (at <= script.size()) {
    // Without a further semicolon, `find` gives npos and the end is clamped to the script's size.
    // For "a;b" `at` goes 0, 2, 4, and 4 is past the size of 3, which ends the loop.
    const auto end = std::min(script.find(';', at), script.size());
    const auto command = trim(script.substr(at, end - at));
    at = end + 1;
    if (command.empty())
      continue;
    const auto space = command.find(' ');
    const std::string verb(command.substr(0, space));
    const auto rest = space == std::string_view::npos ? std::string_view() : command.substr(space);
    const auto args = words(rest);
    const std::string mistake = "cannot read \"" + std::string(command) + "\"";
    if (verb == "type") {
      // Taken from `rest`, not `args`, so that spaces inside the text survive; a semicolon still
      // ends it.
      events.push_back(InputEvent::Text{std::string(trim(rest))});
    } else if (verb == "move") {
      if (args.size() != 2 || !decimal(args[0]) || !decimal(args[1]))
        return mistake + ": move X Y";
      x = *decimal(args[0]);
      y = *decimal(args[1]);
      events.push_back(InputEvent::PointerMove{x, y});
    } else if (verb == "click") {
      MouseButton button = MouseButton::left;
      std::int64_t count = 1;
      // Words may come in either order, and a later one replaces an earlier one of its kind.
      for (const auto& arg : args) {
        if (arg == "left")
          button = MouseButton::left;
        else if (arg == "right")
          button = MouseButton::right;
        else if (arg == "middle")
          button = MouseButton::middle;
        else if (auto n = whole<std::int64_t>(arg))
          count = *n;
        else
          return mistake + ": click [left|right|middle] [COUNT]";
      }
      // "click right 2" makes one press and one release, both with count 2, not two pairs.
      events.push_back(InputEvent::PointerButton{button, true, x, y, count});
      events.push_back(InputEvent::PointerButton{button, false, x, y, count});
    } else if (verb == "scroll") {
      if (args.size() != 2 || !decimal(args[0]) || !decimal(args[1]))
        return mistake + ": scroll DX DY";
      events.push_back(InputEvent::Scroll{*decimal(args[0]), *decimal(args[1])});
    } else if (verb == "key" || verb == "down" || verb == "up") {
      const auto code = args.empty() ? std::nullopt : whole<std::uint16_t>(args[0]);
      if (!code)
        return mistake + ": " + verb + " CODE";
      KeyModifiers modifiers;
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "command")
          modifiers = modifiers | KeyModifiers::command;
        else if (args[i] == "option")
          modifiers = modifiers | KeyModifiers::option;
        else if (args[i] == "control")
          modifiers = modifiers | KeyModifiers::control;
        else if (args[i] == "shift")
          modifiers = modifiers | KeyModifiers::shift;
        else
          return mistake + ": modifiers are command, option, control and shift";
      }
      // "key" passes both tests and so gives a press, then a release.
      if (verb != "up")
        events.push_back(InputEvent::Key{*code, true, modifiers});
      if (verb != "down")
        events.push_back(InputEvent::Key{*code, false, modifiers});
    } else if (verb == "release") {
      events.push_back(InputEvent::ReleaseAll{});
    } else {
      return mistake + ": commands are move, click, scroll, key, down, up, type and release";
    }
    // Checking the newest event is enough: a press and its release differ only in the pressed
    // flag.
    if (!events.empty() && !events.back().isValid())
      return mistake + ": out of range";
  }
  return events;
}

} // namespace tamberlyn
