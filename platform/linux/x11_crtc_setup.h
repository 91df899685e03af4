#pragma once
// What the host changed on the X server's CRTCs for Fill Screen, kept in a file of the host's own.
// X keeps a CRTC's configuration after the client that set it has gone, so the set-up each CRTC
// had before is written down before the first change and put back by the next start when the
// process died without undoing it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

// One CRTC the host re-pointed: how it was, and what the host made of it.
struct SavedCrtc {
  std::uint32_t crtc = 0;
  std::uint32_t output = 0; // the monitor's display id
  std::string outputName;   // checked at restore, so another server's numbers are not trusted
  std::uint32_t mode = 0;   // the set-up before
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t rotation = 1;
  std::vector<std::uint32_t> outputs;
  std::int32_t appliedX = 0; // what the host set, to tell whether someone changed it since
  std::int32_t appliedY = 0;
  std::uint32_t appliedWidth = 0;
  std::uint32_t appliedHeight = 0;
  friend bool operator==(const SavedCrtc&, const SavedCrtc&) = default;
};

struct CrtcSetup {
  std::string display; // the X display the CRTCs belong to
  std::vector<SavedCrtc> crtcs;
  friend bool operator==(const CrtcSetup&, const CrtcSetup&) = default;
};

class CrtcSetupFile {
public:
  // The file for `display` in `folder`: one per display, so hosts on two servers keep apart.
  CrtcSetupFile(const std::filesystem::path& folder, std::string_view display);

  const std::filesystem::path& path() const { return path_; }
  // Nothing when there is no file; a damaged file reads as nothing (and is logged).
  std::optional<CrtcSetup> load() const;
  // Replaces the file atomically, or removes it when `setup` holds no CRTC; false when that failed.
  [[nodiscard]] bool save(const CrtcSetup& setup) const;

  static std::string encode(const CrtcSetup& setup);
  // Throws JsonDecodeError on anything but a well-formed record.
  static CrtcSetup decode(std::string_view text);

private:
  std::filesystem::path path_;
};

} // namespace tamberlyn
