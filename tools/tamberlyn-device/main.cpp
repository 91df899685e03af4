// tamberlyn-device: a device simulator for trying and testing a host from a terminal.
//
//   tamberlyn-device pair --code CODE | --url LINK   pair with the code or link the host shows
//   tamberlyn-device connect [--seconds N]            open a session and print what arrives
//       [--send FILE]... [--receive-into DIR] [--clipboard TEXT] [--return-audio]
//       [--microphone-tone HZ] [--camera] [--input SCRIPT]
//       [--input-after-picture]   (the script waits for the first decoded picture)
//       [--save-frame FILE.png]   (the newest decoded picture; leaves once three came)
//       [--max-dimension PIXELS]  (the longest side of the picture the device asks for)
//       [--restart]               (asks the host to restart the computer, prints its answer)
//       [--until "LABEL: VALUE"]  (leaves once the summary shows it, as "decoded frames: 5";
//                                  --seconds is then the deadline, and missing it exits 1)
// SIGTERM or SIGINT (Ctrl-C) during `connect` leaves at once, summary printed, as if the stay
// had ended.
//   tamberlyn-device forget                           ask the host to forget this device
//   tamberlyn-device browse [--seconds N]             list the hosts found by DNS-SD
//       [--until-found]           (leaves at the first host found; --seconds is the deadline)
//
// Common options: --host ADDRESS (127.0.0.1), --port PORT (47100), --state FILE (where the
// pairing is kept), --name NAME (the name the host shows), --timeout SECONDS (15).
// `connect --browse` and `forget --browse` find the paired host on the local network by DNS-SD
// instead of --host and --port: the host whose advertised daily tag is that of the host id kept
// at pairing, resolved to its address and port.
// `browse` prints each advertisement found within N seconds (3): the instance name, the tag, the
// protocol version, the model, the address and the port, marking the paired host.
// A session takes the screen video and reports its delivery as a device does, sends the files
// given with --send once it is ready, keeps the host's files in the --receive-into folder, sends
// the --clipboard text, sends the --input script's pointer, keys and text (see input_script.h, as
// in "move 0.5 0.5; click left; key 36; type hello"), asks for the computer's sound with
// --return-audio, sends a sine of HZ as its microphone (mono Opus every 20 ms) with
// --microphone-tone, and stays while files are still under way. It exits with 1 when the session
// failed or a file could not be sent.
#include "kit/protocol/json.h"
#include "kit/protocol/protocol_records.h"
#include "kit/transport/endpoint_resolver.h"
#include "platform/linux/avahi_service_browser.h"
#include "tools/tamberlyn-device/device_client.h"
#include "tools/tamberlyn-device/input_script.h"
#include "tools/tamberlyn-device/summary_condition.h"

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace tamberlyn;

namespace {

// Set by SIGTERM or SIGINT during `connect`: the device leaves as it would at the end of its
// stay and still prints its summary, so a test or a user ends a session when they have seen
// what they wanted.
std::atomic<bool> leaveNow{false};

void requestLeave(int) {
  leaveNow.store(true);
}

constexpr std::string_view usage =
    "usage: tamberlyn-device pair --code CODE | --url LINK\n"
    "       tamberlyn-device connect [--seconds N] [--send FILE]... [--receive-into DIR]\n"
    "                                [--clipboard TEXT] [--return-audio] [--camera]\n"
    "                                [--microphone-tone HZ] [--input SCRIPT]\n"
    "                                [--input-after-picture]\n"
    "                                [--save-frame FILE.png] [--max-dimension PIXELS]\n"
    "                                [--restart] [--until \"LABEL: VALUE\"]\n"
    "       tamberlyn-device forget\n"
    "       tamberlyn-device browse [--seconds N] [--until-found]\n"
    "options: --host ADDRESS  --port PORT  --state FILE  --name NAME  --timeout SECONDS\n"
    "         --browse (connect and forget: find the paired host by DNS-SD, in place of\n"
    "                   --host and --port)\n";

std::filesystem::path defaultStatePath() {
  if (const char* explicitPath = std::getenv("TAMBERLYN_DEVICE_STATE");
      explicitPath && *explicitPath)
    return explicitPath;
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    base = config;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::filesystem::path(home) / ".config";
  else
    base = std::filesystem::current_path();
  return base / "tamberlyn-device" / "pairing.json";
}

std::optional<long> number(std::string_view text, long min, long max) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

// Text from the network as one printable, quoted item: control characters become "?".
std::string printable(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\')
      out.append("\\").push_back(c);
    else
      out.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
  }
  return out + "\"";
}

std::string describe(const FoundHost& host, bool paired) {
  auto value = [](const std::optional<std::string>& text) {
    return text ? printable(*text) : std::string("-");
  };
  return printable(host.instance.name) + " t=" + value(host.txt.tag) +
         " v=" + value(host.txt.version) + " m=" + value(host.txt.model) +
         " address=" + printable(host.endpoint.host) +
         " port=" + std::to_string(host.endpoint.port) + (paired ? " (paired)" : "");
}

// Browses for `within`, or until `enough` answers true for a host found, and returns every
// advertisement found.
std::vector<FoundHost> browseHosts(MainLoop& loop, AvahiBrowser& browser, Duration within,
                                   const std::function<bool(const FoundHost&)>& enough = {}) {
  std::vector<FoundHost> hosts;
  auto browse =
      browser.browse(std::string(TamberlynProtocol::bonjourServiceType), loop, [&](FoundHost host) {
        hosts.push_back(std::move(host));
        if (enough && enough(hosts.back()))
          loop.quit();
      });
  auto deadline = loop.after(within, [&loop] { loop.quit(); });
  loop.run();
  return hosts;
}

// The paired host's address and port: the first advertisement whose tag is that of the paired
// host id, resolved and reached once over TCP.
std::optional<DeviceClient::Endpoint> findPairedHost(MainLoop& loop,
                                                     const std::shared_ptr<AvahiBrowser>& browser,
                                                     const DevicePairing& pairing,
                                                     Duration timeout) {
  const WallTime now = loop.clock().wallNow();
  auto isPaired = [&](const FoundHost& host) {
    return !hostsMatching({host}, pairing.hostID, now).empty();
  };
  const auto matching =
      hostsMatching(browseHosts(loop, *browser, timeout, isPaired), pairing.hostID, now);
  if (matching.empty()) {
    std::cerr << "the paired host " << printable(pairing.hostName)
              << " was not found on the local network\n";
    return std::nullopt;
  }
  std::optional<NetworkEndpoint> resolved;
  EndpointResolver::resolve(
      NetworkEndpoint{matching.front().instance}, loop, toSeconds(timeout),
      [&](std::optional<NetworkEndpoint> answer) {
        resolved = std::move(answer);
        loop.quit();
      },
      browser);
  loop.run();
  const HostPort* address = resolved ? std::get_if<HostPort>(&*resolved) : nullptr;
  if (!address) {
    std::cerr << "the paired host " << printable(matching.front().instance.name)
              << " was found but could not be reached\n";
    return std::nullopt;
  }
  std::cout << "found " << describe(matching.front(), true) << ", reached at "
            << printable(address->host) << " port " << address->port << "\n";
  return DeviceClient::Endpoint{address->host, address->port};
}

std::string frameName(FrameType type) {
  switch (type) {
  case FrameType::control:
    return "control";
  case FrameType::input:
    return "input";
  case FrameType::screenVideo:
    return "screen video";
  case FrameType::cameraVideo:
    return "camera video";
  case FrameType::microphoneAudio:
    return "microphone audio";
  case FrameType::returnAudio:
    return "Mac audio";
  case FrameType::fileData:
    return "file data";
  case FrameType::fragment:
    return "fragment";
  }
  return "other";
}

void writeSummary(std::ostream& out, const SessionRecord& record) {
  out << "video: " << record.videoPackets << " packets, " << record.keyframes << " keyframes, "
      << record.videoBytes << " bytes, " << record.fragmentFrames << " fragment frames, "
      << record.deliveryReports << " delivery reports\n";
  out << "quality messages: " << record.quality.size();
  if (!record.quality.empty())
    out << " (last: " << record.quality.back().summary() << ")";
  out << "\n";
  out << "computer sound: " << record.soundPackets << " packets, " << record.soundFramesDecoded
      << " frames decoded, level " << record.soundLevel << " (loudest packet "
      << record.loudestSoundPacket << ")\n";
  if (record.microphonePackets > 0)
    out << "microphone: " << record.microphonePackets << " packets sent\n";
  if (record.inputEventsSent > 0)
    out << "input events sent: " << record.inputEventsSent << "\n";
  for (const auto& file : record.filesSent) {
    out << "sent " << file.name << " (" << file.size << " bytes)";
    if (file.error)
      out << " failed: " << *file.error;
    out << "\n";
  }
  for (const auto& file : record.filesReceived) {
    out << "received " << file.name << " (" << file.size << " bytes)";
    if (file.path)
      out << " into " << file.path->string();
    if (file.error)
      out << " failed: " << *file.error;
    out << "\n";
  }
  out << "clipboard items: " << record.clipboardItems
      << ", pointer shapes: " << record.pointerShapes
      << ", pointer positions: " << record.pointerPositions << "\n";
  if (!record.meetingOnComputer.empty()) {
    out << "meeting on the computer:";
    for (std::size_t i = 0; i < record.meetingOnComputer.size(); ++i)
      out << (i ? ", " : " ") << (record.meetingOnComputer[i] ? "yes" : "no");
    out << "\n";
  }
  if (!record.screenAndControl.empty()) {
    out << "screen and control:";
    for (std::size_t i = 0; i < record.screenAndControl.size(); ++i)
      out << (i ? "; " : " ") << record.screenAndControl[i];
    out << "\n";
  }
  if (record.cameraPackets > 0)
    out << "camera packets: " << record.cameraPackets << ", keyframes: " << record.cameraKeyframes
        << ", keyframe requests: " << record.cameraKeyframeRequests << "\n";
  out << "decoded frames: " << record.decodedFrames << " (" << record.undecodedVideo
      << " packets not decoded)";
  if (record.lastPicture) {
    const auto& picture = *record.lastPicture;
    out << ", last " << picture.width() << "x" << picture.height();
    // The middle and the four points a quarter in from the corners.
    const int w = picture.width();
    const int h = picture.height();
    const std::pair<int, int> points[] = {{w / 2, h / 2},
                                          {w / 4, h / 4},
                                          {3 * w / 4, h / 4},
                                          {w / 4, 3 * h / 4},
                                          {3 * w / 4, 3 * h / 4}};
    for (auto [x, y] : points)
      if (auto colour = pixelAt(picture, x, y))
        out << " (" << x << "," << y << ")=" << colour->red << "," << colour->green << ","
            << colour->blue;
  }
  out << "\n";
}

std::string summaryText(const SessionRecord& record) {
  std::ostringstream text;
  writeSummary(text, record);
  return text.str();
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << usage;
    return 2;
  }
  const std::string command = argv[1];
  std::map<std::string, std::string> options;
  std::vector<std::filesystem::path> sendFiles;
  bool returnAudio = false;
  bool camera = false;
  bool browse = false;
  bool restart = false;
  bool untilFound = false;
  bool inputAfterPicture = false;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--until-found") {
      untilFound = true;
      continue;
    }
    if (key == "--return-audio") {
      returnAudio = true;
      continue;
    }
    if (key == "--camera") {
      camera = true;
      continue;
    }
    if (key == "--browse") {
      browse = true;
      continue;
    }
    if (key == "--restart") {
      restart = true;
      continue;
    }
    if (key == "--input-after-picture") {
      inputAfterPicture = true;
      continue;
    }
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::cerr << "unexpected argument: " << key << "\n" << usage;
      return 2;
    }
    if (key == "--send")
      sendFiles.emplace_back(argv[++i]);
    else
      options[key.substr(2)] = argv[++i];
  }
  auto option = [&](const std::string& key) -> std::optional<std::string> {
    auto found = options.find(key);
    return found == options.end() ? std::nullopt : std::optional(found->second);
  };

  if (browse && (command != "connect" && command != "forget")) {
    std::cerr << "--browse is for connect and forget\n";
    return 2;
  }
  if (browse && (option("host") || option("port"))) {
    std::cerr << "--browse finds the host's address and port: leave out --host and --port\n";
    return 2;
  }
  DeviceClient::Endpoint endpoint;
  if (auto host = option("host"))
    endpoint.host = *host;
  if (auto port = option("port")) {
    auto value = number(*port, 1, 65535);
    if (!value) {
      std::cerr << "--port takes a number from 1 to 65535\n";
      return 2;
    }
    endpoint.port = static_cast<std::uint16_t>(*value);
  }
  auto timeout = std::chrono::seconds(15);
  if (auto text = option("timeout")) {
    auto value = number(*text, 1, 3600);
    if (!value) {
      std::cerr << "--timeout takes whole seconds from 1 to 3600\n";
      return 2;
    }
    timeout = std::chrono::seconds(*value);
  }
  const std::filesystem::path statePath =
      option("state") ? std::filesystem::path(*option("state")) : defaultStatePath();
  DevicePairingStore store(statePath);
  auto saved = store.load();
  if (store.lastLoadFailed()) {
    std::cerr << "cannot read the pairing file " << statePath << "\n";
    return 1;
  }

  DeviceInfo device{saved ? saved->installID : Uuid::random().text(),
                    option("name").value_or("tamberlyn-device"), "Simulator1,1", "1.0"};
  MainLoop loop;

  if (command == "browse") {
    auto within = std::chrono::seconds(3);
    if (auto text = option("seconds")) {
      auto value = number(*text, 1, 3600);
      if (!value) {
        std::cerr << "--seconds takes whole seconds from 1 to 3600\n";
        return 2;
      }
      within = std::chrono::seconds(*value);
    }
    // --until-found: leave at the first advertisement, --seconds then being the deadline.
    std::function<bool(const FoundHost&)> enough;
    if (untilFound)
      enough = [](const FoundHost&) { return true; };
    const auto hosts = browseHosts(loop, *AvahiBrowser::create(), within, enough);
    const WallTime now = loop.clock().wallNow();
    for (const auto& host : hosts)
      std::cout << describe(host, saved && !hostsMatching({host}, saved->hostID, now).empty())
                << "\n";
    if (hosts.empty())
      std::cout << "no host found\n";
    return hosts.empty() ? 1 : 0;
  }
  if (browse && saved) {
    auto found = findPairedHost(loop, AvahiBrowser::create(), *saved, timeout);
    if (!found)
      return 1;
    endpoint = *found;
  }

  DeviceClient client(loop, endpoint, device);
  client.onControl = [](const ControlMessage& message) {
    std::cout << "<- " << message.caseName() << "\n" << std::flush;
  };

  if (command == "pair") {
    auto input = option("code") ? option("code") : option("url");
    if (!input) {
      std::cerr << "pair needs --code CODE or --url LINK\n";
      return 2;
    }
    auto [result, pairing] = client.pair(*input, timeout);
    std::cout << result.summary << "\n";
    if (!result.ok || !pairing)
      return 1;
    try {
      store.save(*pairing);
    } catch (const std::exception& error) {
      std::cerr << "paired, but the pairing could not be saved: " << error.what() << "\n";
      return 1;
    }
    std::cout << "pairing saved in " << statePath << "\n";
    return 0;
  }
  if (command == "connect" || command == "forget") {
    if (!saved) {
      std::cerr << "not paired yet: run `tamberlyn-device pair --code CODE` first\n";
      return 1;
    }
    if (command == "forget") {
      auto result = client.forget(*saved, timeout);
      std::cout << result.summary << "\n";
      if (!result.ok)
        return 1;
      std::filesystem::remove(statePath);
      return 0;
    }
    auto stay = std::chrono::seconds(restart ? 10 : 2);
    if (auto text = option("seconds")) {
      auto value = number(*text, 0, 86400);
      if (!value) {
        std::cerr << "--seconds takes whole seconds from 0 to 86400\n";
        return 2;
      }
      stay = std::chrono::seconds(*value);
    }
    SessionOptions session;
    session.media.returnAudio = returnAudio;
    session.media.camera = camera;
    if (auto text = option("max-dimension")) {
      auto value = number(*text, 0, 16384);
      if (!value) {
        std::cerr << "--max-dimension takes a number of pixels from 0 to 16384\n";
        return 2;
      }
      session.maxVideoDimension = *value;
    }
    session.sendFiles = sendFiles;
    for (const auto& file : sendFiles) {
      std::error_code error;
      if (!std::filesystem::is_regular_file(file, error)) {
        std::cerr << "not a file that can be sent: " << file << "\n";
        return 2;
      }
    }
    if (auto folder = option("receive-into"))
      session.receiveInto = std::filesystem::path(*folder);
    if (auto text = option("clipboard"))
      session.clipboard = ClipboardItem{*text, std::nullopt};
    if (auto text = option("microphone-tone")) {
      auto value = number(*text, 20, 20'000);
      if (!value) {
        std::cerr << "--microphone-tone takes whole hertz from 20 to 20000\n";
        return 2;
      }
      session.microphoneToneHz = static_cast<double>(*value);
      session.media.microphone = true;
    }
    if (auto script = option("input")) {
      auto parsed = parseInputScript(*script);
      if (auto* mistake = std::get_if<std::string>(&parsed)) {
        std::cerr << *mistake << "\n";
        return 2;
      }
      session.input = std::move(std::get<std::vector<InputEvent>>(parsed));
    }
    session.inputAfterPicture = inputAfterPicture;
    const auto saveFrame = option("save-frame");
    if (saveFrame && restart) {
      std::cerr << "--restart and --save-frame leave at different moments: give one\n";
      return 2;
    }
    if (saveFrame)
      // Leave once a few pictures came (the first is soon sharpened), within the stay.
      session.until = [](const SessionRecord& record) { return record.decodedFrames >= 3; };
    std::optional<SummaryCondition> until;
    if (auto text = option("until")) {
      until = SummaryCondition::parse(*text);
      if (!until) {
        std::cerr << "--until takes a summary line's label and value, as \"decoded frames: 5\"\n";
        return 2;
      }
      if (saveFrame || restart) {
        std::cerr
            << "--until leaves at its own moment: give it without --save-frame and --restart\n";
        return 2;
      }
      session.until = [condition = *until](const SessionRecord& record) {
        return condition.heldBy(summaryText(record));
      };
    }
    session.restart = restart;
    // A refusal ends the session at once; after "restarting" a failure may still follow (the
    // host restarts a moment later), so the device stays to hear it.
    if (restart)
      session.until = [](const SessionRecord& record) {
        return record.restart && !record.restart->restarting;
      };
    session.until = [until = std::move(session.until)](const SessionRecord& record) {
      return leaveNow.load() || (until && until(record));
    };
    struct sigaction leave {};
    leave.sa_handler = requestLeave;
    ::sigemptyset(&leave.sa_mask);
    ::sigaction(SIGTERM, &leave, nullptr);
    ::sigaction(SIGINT, &leave, nullptr);
    auto result = client.connect(*saved, stay, timeout, std::move(session));
    std::cout << result.summary << "\n";
    if (saveFrame) {
      if (!result.session.lastPicture) {
        std::cerr << "no picture arrived to save\n";
        return 1;
      }
      if (!savePicturePng(*result.session.lastPicture, *saveFrame)) {
        std::cerr << "the picture could not be saved to " << *saveFrame << "\n";
        return 1;
      }
      std::cout << "picture saved in " << *saveFrame << "\n";
    }
    for (const auto& [type, count] : result.framesByType)
      std::cout << "frames " << frameName(type) << ": " << count << "\n";
    writeSummary(std::cout, result.session);
    if (restart) {
      const auto& answer = result.session.restart;
      if (!answer)
        std::cout << "restart: the host did not answer\n";
      else if (answer->restarting)
        std::cout << "restart: the host is restarting\n";
      else
        std::cout << "restart refused: " << printable(answer->reason) << "\n";
      // The computer going down may well cut the session short.
      return answer && answer->restarting ? 0 : 1;
    }
    if (until && !until->heldBy(summaryText(result.session))) {
      std::cout << "until: not reached: " << until->label << ": " << until->value << "\n";
      return 1;
    }
    bool filesOK = true;
    for (const auto& file : result.session.filesSent)
      filesOK = filesOK && !file.error;
    filesOK = filesOK && result.session.filesSent.size() == sendFiles.size();
    return result.ok && filesOK ? 0 : 1;
  }
  std::cerr << usage;
  return 2;
}
