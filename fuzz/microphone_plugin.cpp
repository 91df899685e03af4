// The microphone plug-in's table driven by arbitrary calls, as a confused or hostile sound server
// might: random objects, selectors, scopes, qualifiers and buffer sizes for the property entries,
// and random streams, operations, frame counts and sample times for the IO entries. Nothing may
// write past a buffer or read a pointer it was not given.
#include "microphone-plugin/host_clock.h"
#include "microphone-plugin/tamberlyn_microphone.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A cursor over borrowed bytes, which must outlive it. Reads past the end give 0, so an operation
// cut short by the end of the input still completes, and the main loop needs to test empty() only
// between operations.
class Input {
public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Joins four bytes with the first as the most significant: 01 02 03 04 gives 0x01020304.
  std::uint32_t word() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
      value = value << 8 | byte();
    return value;
  }
  // Takes eight input bytes as the bit pattern of a double, so NaN, infinities and negative values
  // can turn up as sample times.
  double number() {
    std::uint64_t bits = static_cast<std::uint64_t>(word()) << 32 | word();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Order matters: the main loop picks the scope by position, entries 35 to 37 being "glob", "inpt"
// and "outp", so an insertion before them must move that 35 too.
constexpr std::array<const char*, 48> selectors = {
    "bcls", "clas", "ownd", "dev#", "lmak", "rsrc", "stdv", "uidd", "lnam", "uid ", "muid", "tran",
    "akin", "clkd", "livn", "goin", "dflt", "sflt", "ltnc", "saft", "hidn", "ctrl", "nsrt", "nsr#",
    "ring", "dch2", "stm#", "sact", "schn", "sdir", "term", "pft ", "sfmt", "pfta", "sfma", "glob",
    "inpt", "outp", "rite", "read", "mix ", "zzzz", "aplg", "adev", "astr", "virt", "micr", "spkr"};

// The host clock advances a fixed step per reading from zero at each input, so an input replays
// exactly as it ran.
std::uint64_t fakeNow = 0;
std::uint64_t steppedClock() {
  return fakeNow += 1'000'000;
}

// Reads exactly four characters, so every table entry has four, padded with a space where needed
// ("uid ").
std::uint32_t code(const char* text) {
  return TAMBERLYN_FOURCC(text[0], text[1], text[2], text[3]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint8_t pluginType[16] = {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                           0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
  // Reset before the driver is created, so that nothing an earlier input did in this process
  // carries over into this run.
  tamberlyn::microphone::resetProcessState();
  fakeNow = 0;
  tamberlyn::microphone::setHostClock(steppedClock);
  auto driver = static_cast<TamberlynDriverRef>(TamberlynMicrophone_Create(nullptr, pluginType));
  // The reference points to a pointer to the function table; calls go through the table and pass
  // the reference itself as first argument.
  TamberlynDriverInterface* table = *driver;
  Input input(data, size);
  while (!input.empty()) {
    const std::uint8_t kind = input.byte() % 4;
    const std::uint8_t pick = input.byte();
    // Picks 0 to 199 land on IDs 0 to 5 (7 gives 1); from 200 up, four more bytes form any 32-bit
    // ID.
    const TamberlynObjectID object = pick < 200 ? pick % 6 : input.word();
    const std::uint8_t selectorPick = input.byte();
    // 240 is five times the 48 entries, so the listed selectors are equally likely and 16 picks in
    // 256 read an arbitrary code.
    const std::uint32_t selector =
        selectorPick < 240 ? code(selectors[selectorPick % selectors.size()]) : input.word();
    const std::uint32_t scope = code(selectors[35 + input.byte() % 3]);
    const TamberlynPropertyAddress address{selector, scope, input.byte()};
    if (kind <= 1) {
      // A qualifier of any size; 8 bytes hold a string pointer, which is real or null.
      const std::uint32_t qualifierSize = input.byte() % 17;
      std::string uid = input.byte() % 2 ? "com.vellacourt.tamberlyn.microphone" : "other";
      std::array<std::uint8_t, 16> qualifier{};
      if (qualifierSize == 8) {
        const char* pointer = input.byte() % 4 ? uid.c_str() : nullptr;
        std::memcpy(qualifier.data(), &pointer, sizeof pointer);
      } else {
        for (auto& b : qualifier)
          b = input.byte();
      }
      // One pick in eight passes null while the size may still be non-zero.
      const void* qualifierPointer = input.byte() % 8 ? qualifier.data() : nullptr;
      const std::uint32_t dataSize = input.byte() % 80;
      std::vector<std::uint8_t> buffer(dataSize);
      std::uint32_t outSize = 0;
      if (kind == 0)
        table->GetPropertyData(driver, object, 0, &address, qualifierSize, qualifierPointer,
                               dataSize, &outSize, buffer.empty() ? nullptr : buffer.data());
      else
        table->GetPropertyDataSize(driver, object, 0, &address, qualifierSize, qualifierPointer,
                                   &outSize);
      // Only GetPropertyData has a buffer to respect; a size query may rightly report more than
      // dataSize. An untouched outSize stays 0 and passes.
      if (outSize > dataSize && kind == 0)
        __builtin_trap();
      std::uint8_t settable = 0;
      table->HasProperty(driver, object, 0, &address);
      table->IsPropertySettable(driver, object, 0, &address, &settable);
    } else if (kind == 2) {
      const std::uint32_t frames = input.byte() * 4U;
      std::vector<float> samples(frames);
      TamberlynIOCycleInfo cycle{};
      cycle.inputTime.sampleTime = input.number();
      cycle.outputTime.sampleTime = input.byte() % 2 ? cycle.inputTime.sampleTime : input.number();
      const TamberlynObjectID stream = input.byte() % 6;
      // Here the selector serves as the operation code, and the device is fixed while the stream
      // varies from 0 to 5. The buffer holds one float per frame, 0 to 1020 frames.
      table->DoIOOperation(driver, TamberlynMicrophoneDeviceID, stream, 0, selector, frames, &cycle,
                           samples.empty() ? nullptr : samples.data(), nullptr);
    } else {
      double sample = 0;
      std::uint64_t host = 0;
      std::uint64_t seed = 0;
      // Starts and stops come in any order and need not balance, so a stop without a start is
      // tried too.
      switch (input.byte() % 3) {
      case 0:
        table->StartIO(driver, object, 0);
        break;
      case 1:
        table->StopIO(driver, object, 0);
        break;
      default:
        table->GetZeroTimeStamp(driver, object, 0, &sample, &host, &seed);
      }
    }
  }
  return 0;
}
