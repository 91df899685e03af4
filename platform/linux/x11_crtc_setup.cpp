/*
 * Keeps the record of changed CRTCs as one small JSON file per display, so that it outlives the
 * process. `save` runs the set-up through `encode` and replaces the file, and an empty set-up
 * removes it; `load` reads the file back through `decode`. Both turn the storage or decoding
 * errors they expect into a log line and a plain result, while `decode` called directly throws. No
 * state is held beyond the path.
 */
#include "platform/linux/x11_crtc_setup.h"

#include "kit/protocol/json.h"
#include "kit/runtime/log.h"
#include "kit/stores/file_document.h"

#include <cctype>
#include <system_error>

namespace tamberlyn {
namespace {

// Built on first use, so it does not depend on the order in which static objects are initialised.
const Log& log() {
  static const Log instance("display");
  return instance;
}

// The file is ours and small; anything larger is not one we wrote.
constexpr std::size_t maxFileSize = 64 * 1024;

// Characters that could act as a path separator or trouble a file system become underscores: ":0"
// gives "crtc-setup-_0.json" and "host:0.1" gives "crtc-setup-host_0.1.json". The cast matters
// because std::isalnum is undefined for negative values.
std::string fileName(std::string_view display) {
  std::string name = "crtc-setup-";
  for (char c : display)
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
  return name + ".json";
}

// The keys must match those in `decodeCrtc`; a key renamed on one side only makes existing records
// unreadable.
Json encodeCrtc(const SavedCrtc& saved) {
  Json object = Json::object();
  writeMember(object, "crtc", saved.crtc);
  writeMember(object, "output", saved.output);
  writeMember(object, "outputName", saved.outputName);
  writeMember(object, "mode", saved.mode);
  writeMember(object, "x", saved.x);
  writeMember(object, "y", saved.y);
  writeMember(object, "width", saved.width);
  writeMember(object, "height", saved.height);
  writeMember(object, "rotation", saved.rotation);
  // Created as an array even when there are no outputs, because `decodeCrtc` treats a missing
  // "outputs" as damage.
  object["outputs"] = Json::array();
  for (auto output : saved.outputs)
    object["outputs"].push_back(output);
  writeMember(object, "appliedX", saved.appliedX);
  writeMember(object, "appliedY", saved.appliedY);
  writeMember(object, "appliedWidth", saved.appliedWidth);
  writeMember(object, "appliedHeight", saved.appliedHeight);
  return object;
}

// Returns its argument so that the check can stand directly in a range-for over the elements.
const Json& requireArray(const Json& value, std::string_view what) {
  if (!value.is_array())
    throw JsonDecodeError(std::string(what) + " is not an array");
  return value;
}

SavedCrtc decodeCrtc(const Json& value) {
  const Json& object = requireObject(value, "crtc");
  SavedCrtc saved;
  saved.crtc = readMember<std::uint32_t>(object, "crtc");
  saved.output = readMember<std::uint32_t>(object, "output");
  saved.outputName = readMember<std::string>(object, "outputName");
  saved.mode = readMember<std::uint32_t>(object, "mode");
  saved.x = readMember<std::int32_t>(object, "x");
  saved.y = readMember<std::int32_t>(object, "y");
  saved.width = readMember<std::uint32_t>(object, "width");
  saved.height = readMember<std::uint32_t>(object, "height");
  saved.rotation = readMember<std::uint16_t>(object, "rotation");
  // findMember reports a missing key as a null pointer, so the absence has to be turned into an
  // error here.
  const Json* outputs = findMember(object, "outputs");
  if (outputs == nullptr)
    throw JsonDecodeError("Missing value for key \"outputs\"");
  for (const auto& output : requireArray(*outputs, "outputs"))
    saved.outputs.push_back(JsonCoding<std::uint32_t>::decode(output));
  saved.appliedX = readMember<std::int32_t>(object, "appliedX");
  saved.appliedY = readMember<std::int32_t>(object, "appliedY");
  saved.appliedWidth = readMember<std::uint32_t>(object, "appliedWidth");
  saved.appliedHeight = readMember<std::uint32_t>(object, "appliedHeight");
  return saved;
}

} // namespace

CrtcSetupFile::CrtcSetupFile(const std::filesystem::path& folder, std::string_view display)
    : path_(folder / fileName(display)) {}

std::string CrtcSetupFile::encode(const CrtcSetup& setup) {
  Json object = Json::object();
  writeMember(object, "display", setup.display);
  object["crtcs"] = Json::array();
  for (const auto& saved : setup.crtcs)
    object["crtcs"].push_back(encodeCrtc(saved));
  const Bytes bytes = writeJson(object);
  return std::string(bytes.begin(), bytes.end());
}

CrtcSetup CrtcSetupFile::decode(std::string_view text) {
  const Json value = parseJson(asBytes(text), 8);
  const Json& object = requireObject(value, "CRTC set-up");
  CrtcSetup setup;
  setup.display = readMember<std::string>(object, "display");
  const Json* crtcs = findMember(object, "crtcs");
  if (crtcs == nullptr)
    throw JsonDecodeError("Missing value for key \"crtcs\"");
  for (const auto& crtc : requireArray(*crtcs, "crtcs"))
    setup.crtcs.push_back(decodeCrtc(crtc));
  return setup;
}

std::optional<CrtcSetup> CrtcSetupFile::load() const {
  const auto read = FileDocument(path_).read();
  if (read.outcome == FileDocument::ReadOutcome::missing)
    return std::nullopt;
  // The size is checked before any parsing. An oversized file is logged and treated like one that
  // cannot be read, whereas a missing file is the normal case and stays silent.
  if (read.outcome == FileDocument::ReadOutcome::failed || read.bytes.size() > maxFileSize) {
    log().error("the saved display set-up cannot be read");
    return std::nullopt;
  }
  try {
    return decode(
        std::string_view(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size()));
  } catch (const JsonDecodeError& error) {
    log().error("the saved display set-up is damaged: {}", error.what());
    return std::nullopt;
  }
}

bool CrtcSetupFile::save(const CrtcSetup& setup) const {
  // An empty set-up means there is nothing left to restore. Removing a file that does not exist
  // sets no error, so saving an empty set-up twice succeeds both times.
  if (setup.crtcs.empty()) {
    std::error_code error;
    std::filesystem::remove(path_, error);
    if (error)
      log().error("the saved display set-up cannot be removed: {}", error.message());
    return !error;
  }
  // Only FileStoreError becomes false; an exception of another type passes on to the caller.
  try {
    FileDocument(path_).replace(asBytes(encode(setup)));
    return true;
  } catch (const FileStoreError& error) {
    log().error("the display set-up cannot be saved: {}", error.what());
    return false;
  }
}

} // namespace tamberlyn
