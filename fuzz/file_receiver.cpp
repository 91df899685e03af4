// Drives a FileReceiver with arbitrary offers, chunks, ends and cancels inside a private
// temporary folder and checks that nothing is ever written outside the destination folder and
// that nothing but plain files with plain names appears inside it.
#include "kit/protocol/file_names.h"
#include "kit/protocol/file_receiving.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

using namespace tamberlyn;
namespace fs = std::filesystem;

namespace {

// Reads the fuzz input as a stream of small decisions; zeros once it runs out.
class Input {
public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string text(std::size_t maxLength) {
    const std::size_t length =
        std::min<std::size_t>(byte() % (maxLength + 1), size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + std::min(at_, size_)), length);
    at_ += length;
    return out;
  }
  // Takes four bytes: three form a big-endian magnitude up to 16,777,215 and the top bit of the
  // fourth makes it negative. 00 01 00 80 reads as -256.
  std::int64_t number() {
    std::int64_t value = 0;
    for (int i = 0; i < 3; ++i) {
      value = (value << 8) | byte();
    }
    return (byte() & 0x80) != 0 ? -value : value;
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The folders the receiver runs in. The destination lies two levels below the root, so a name that
// climbs out by one or two parents lands in a folder whose entries are compared after each input.
struct World {
  fs::path root;
  fs::path middle;
  fs::path destination;
  std::set<std::string> rootEntries;
  std::set<std::string> middleEntries;

  World() {
    std::string pattern = (fs::temp_directory_path() / "fuzz-file-receiver-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so pattern holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    root = pattern;
    middle = root / "a";
    destination = middle / "Downloads";
    fs::create_directories(destination);
    for (const char* name : {"passwd", "x", "File", "keep.txt"}) {
      std::FILE* file = std::fopen((root / name).c_str(), "w");
      std::fclose(file);
    }
    // Listed only after the setup is complete, so the decoy files and the folders themselves count
    // as expected.
    rootEntries = entries(root);
    middleEntries = entries(middle);
  }

  ~World() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(root, ignored);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  static std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

// Built on the first input and shared by all later ones in the process, so each run has to leave
// the destination empty.
World& world() {
  static World instance;
  return instance;
}

// So few ids that offers, chunks, ends and cancels often meet on the same transfer.
const char* const knownIds[] = {
    "0123E567-89AB-4CDE-8F01-23456789ABCD",
    "0123e567-89ab-4cde-8f01-23456789abcd", // the same UUID, other spelling
    "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF",
    "00000000-0000-4000-8000-000000000001",
};

std::string pickId(Input& input) {
  const std::uint8_t choice = input.byte();
  // 240 of the 256 byte values pick a known id, 60 for each; the other 16 give free text.
  if (choice < 240) {
    return knownIds[choice % 4];
  }
  return input.text(40); // anything, mostly not a UUID
}

Uuid pickUuid(Input& input) {
  // Dereferenced unchecked, so every entry of knownIds must stay a parsable UUID.
  return *Uuid::parse(knownIds[input.byte() % 4]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  Input input(data, size);
  const std::int64_t space = input.number();
  {
    FileReceiver receiver(w.destination, [space](const fs::path&) -> std::optional<std::int64_t> {
      // Zero stands for free space that can't be told; negative amounts are passed on as well.
      return space == 0 ? std::nullopt : std::optional<std::int64_t>(space * 4096);
    });
    receiver.onReceived = [&](const FileOffer&, const fs::path& path) {
      if (path.parent_path() != w.destination ||
          !FileNames::isPlainEntryName(path.filename().string()) || !fs::is_regular_file(path)) {
        std::abort();
      }
    };
    // The cap bounds the disk work of one input. Stopping at the end of the input matters too,
    // since the zeros that follow would only repeat case 0.
    for (int steps = 0; steps < 64 && !input.empty(); ++steps) {
      switch (input.byte() % 5) {
      case 0: {
        FileOffer offer;
        offer.id = pickId(input);
        offer.name = input.text(80);
        // The remainder keeps its sign, so sizes run from -299,999 to 299,999 and negative offers
        // are tried.
        offer.size = input.number() % 300'000;
        receiver.handleStart(offer);
        break;
      }
      case 1: {
        const Uuid id = pickUuid(input);
        const std::int64_t offset = input.number() % 300'000;
        // A count and a fill value are enough for a chunk of up to 76,500 bytes, so short inputs
        // can still carry large transfers.
        const Bytes bytes(static_cast<std::size_t>(input.byte()) * 300, input.byte());
        receiver.handleData(FileChunk::encode(id, offset, bytes));
        break;
      }
      case 2:
        receiver.handleEnd(pickId(input));
        break;
      case 3:
        receiver.handleCancel(pickId(input),
                              (input.byte() & 1) ? std::optional<std::string>("r") : std::nullopt);
        break;
      default: {
        // Skips FileChunk::encode, so the receiver also meets chunks that are cut short or
        // malformed.
        const std::string raw = input.text(60);
        receiver.handleData(
            ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
        break;
      }
      }
    }
  } // the receiver's end deletes every partial file
  if (World::entries(w.root) != w.rootEntries || World::entries(w.middle) != w.middleEntries) {
    std::abort();
  }
  for (const auto& entry : fs::directory_iterator(w.destination)) {
    const std::string name = entry.path().filename().string();
    // is_regular_file follows links, so a link to a plain file passes it and has to be caught by
    // is_symlink.
    if (!entry.is_regular_file() || entry.is_symlink() || !FileNames::isPlainEntryName(name) ||
        name.front() == '.') {
      std::abort(); // a directory, a link or a leftover hidden partial file
    }
  }
  // Files left here would meet the next input's offers and make its result depend on what ran
  // before.
  for (const auto& entry : fs::directory_iterator(w.destination)) {
    fs::remove(entry.path());
  }
  return 0;
}
