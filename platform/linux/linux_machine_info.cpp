/*
 * Reads short names from system files under root_ and turns them into well-formed UTF-8, falling
 * back from one source to the next. readText fetches the start of a file, assignment picks one
 * value out of environment-style text, and cleaned trims the result and treats blank text as no
 * name. Nothing is cached: each query reads its files again. A missing file is no error but leads
 * to the next source or to an empty result.
 */
#include "platform/linux/linux_machine_info.h"

#include <climits>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace tamberlyn {
namespace {

// These paths have no leading slash, since joining an absolute path to root_ would drop root_.
constexpr const char* dmiProductName = "sys/class/dmi/id/product_name";
constexpr const char* deviceTreeModel = "proc/device-tree/model";
constexpr const char* machineInfoFile = "etc/machine-info";
constexpr std::string_view prettyHostNameKey = "PRETTY_HOSTNAME";
// Names are short; a file much larger than this is not a name.
constexpr std::size_t maxFileBytes = 64 * 1024;

// Keeps well-formed UTF-8 and writes U+FFFD for every byte that does not belong to it.
std::string repairedUtf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char lead = at(i);
    // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start
    // one, such as a stray continuation byte.
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    unsigned value = length == 1   ? lead
                     : length == 2 ? (lead & 0x1Fu)
                     : length == 3 ? (lead & 0x0Fu)
                                   : (lead & 0x07u);
    for (std::size_t k = 1; valid && k < length; ++k) {
      if ((at(i + k) & 0xC0) != 0x80)
        valid = false;
      value = (value << 6) | (at(i + k) & 0x3Fu);
    }
    // The smallest code point each length may encode, indexed by length. C3 A9 decodes to 0xE9 and
    // passes; C0 AF decodes to 0x2F, below 0x80, so it is an overlong form and each of its bytes
    // becomes U+FFFD.
    static constexpr unsigned minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid &&
        (value < minimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)))
      valid = false;
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a good character right after a broken lead byte is kept.
      ++i;
    }
  }
  return out;
}

// Bytes up to the first NUL, without the line end sysfs adds, as UTF-8; nothing when empty.
std::optional<std::string> cleaned(std::string bytes) {
  if (const auto nul = bytes.find('\0'); nul != std::string::npos)
    bytes.resize(nul);
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == ' ' ||
                            bytes.back() == '\t'))
    bytes.pop_back();
  if (bytes.empty())
    return std::nullopt;
  return repairedUtf8(bytes);
}

// The value of one assignment in an environment-style file: KEY=value, KEY="value" (with
// backslash escapes) or KEY='value'.
std::optional<std::string> assignment(const std::string& content, std::string_view key) {
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos)
      end = content.size();
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
      line.remove_prefix(1);
    // The key must be followed directly by "=", so a longer name with the same beginning does not
    // match. The size test comes first to keep the index in range.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
      continue;
    std::string_view raw = line.substr(key.size() + 1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r'))
      raw.remove_suffix(1);
    std::string value;
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      value = std::string(raw.substr(1, raw.size() - 2));
    } else if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // The backslash goes and the next byte is taken as it is, so \n gives the letter n, not a
        // line break; a lone backslash at the end stays.
        if (raw[i] == '\\' && i + 1 < raw.size())
          ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = std::string(raw);
    }
    return value;
  }
  return std::nullopt;
}

} // namespace

LinuxMachineInfo::LinuxMachineInfo(std::filesystem::path root, HostNameSource hostName)
    : root_(std::move(root)), hostName_(std::move(hostName)) {
  if (!hostName_)
    hostName_ = &LinuxMachineInfo::kernelHostName;
}

std::optional<std::string> LinuxMachineInfo::readText(const char* relativePath) const {
  std::ifstream file(root_ / relativePath, std::ios::binary);
  if (!file)
    return std::nullopt;
  std::string bytes;
  bytes.resize(maxFileBytes);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer ends the read early, so gcount gives the true length; a longer
  // file is cut at the limit.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

// A DMI file that is present but blank also leads on to the device tree, because marketingName
// gives nothing for it.
std::optional<std::string> LinuxMachineInfo::modelIdentifier() const {
  if (auto product = marketingName())
    return product;
  if (auto model = readText(deviceTreeModel))
    return cleaned(std::move(*model));
  return std::nullopt;
}

std::optional<std::string> LinuxMachineInfo::marketingName() const {
  if (auto product = readText(dmiProductName))
    return cleaned(std::move(*product));
  return std::nullopt;
}

std::optional<std::string> LinuxMachineInfo::computerName() const {
  if (auto content = readText(machineInfoFile)) {
    if (auto pretty = assignment(*content, prettyHostNameKey)) {
      if (auto name = cleaned(std::move(*pretty)))
        return name;
    }
  }
  return hostName_();
}

std::optional<std::string> LinuxMachineInfo::kernelHostName() {
  // The buffer is zeroed and the call is offered one byte less, so the text ends in a NUL even if
  // gethostname writes none.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    return std::nullopt;
  return cleaned(std::string(name));
}

} // namespace tamberlyn
