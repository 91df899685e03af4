/*
 * Exposes one virtual audio device whose feed stream, written by one side, comes back as
 * microphone input to readers. The host reaches it through a driver reference from
 * TamberlynMicrophone_Create, which points at a single function table; each entry that acts on the
 * driver first checks that reference. Property calls go through propertyWorker, which builds an
 * Answer that is then sized or copied out. Audio passes through a ring indexed by sample time,
 * while StartIO sets the clock anchor from which GetZeroTimeStamp counts periods. Counters and
 * clock state are shared under one mutex; the ring uses atomics instead.
 */
#include "microphone-plugin/tamberlyn_microphone.h"

#include "microphone-plugin/host_clock.h"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tamberlyn::microphone {
namespace {

// Taking a five-character array means a literal must have exactly four characters plus its
// terminator, so a code of another length does not compile. Being constexpr lets the result serve
// as a case label.
constexpr std::uint32_t fourcc(const char (&text)[5]) {
  return TAMBERLYN_FOURCC(text[0], text[1], text[2], text[3]);
}

constexpr const char* manufacturer = "Vellacourt";
constexpr const char* deviceName = "Tamberlyn Microphone";
constexpr const char* deviceUID = "com.vellacourt.tamberlyn.microphone";
constexpr const char* modelUID = "com.vellacourt.tamberlyn.microphone.model";
constexpr const char* inputStreamName = "Tamberlyn Microphone Input";
constexpr const char* feedStreamName = "Tamberlyn Microphone Feed";
constexpr const char* resourceBundle = "";
constexpr double sampleRate = 48'000.0;

using Uuid = std::array<std::uint8_t, 16>;
// TamberlynMicrophone_Create compares all 16 bytes with the type it is asked for and returns null
// on a mismatch.
constexpr Uuid pluginType = {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                             0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
// QueryInterface accepts either this identifier or the next one and answers both with the same
// driver reference.
constexpr Uuid unknownInterface = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr Uuid driverInterface = {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1,
                                  0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};

constexpr TamberlynStreamDescription streamFormat{sampleRate, fourcc("lpcm"), 9, 4, 1, 4, 1, 32, 0};
// Answer copies these structures out byte for byte and reports sizeof as the property size, so a
// change of layout would change what callers receive. The asserts stop such a change at build
// time.
static_assert(sizeof(TamberlynStreamDescription) == 40);
static_assert(sizeof(TamberlynRangedDescription) == 56);

// Null means the real clock. It is atomic rather than guarded by the state mutex because
// hostTimeNow reads it in callers that already hold that mutex.
std::atomic<HostClock> clockOverride{nullptr};

// Process-wide state; the ring is outside the mutex (one IO thread, relaxed slots).
struct State {
  std::mutex mutex;
  // Counts interface references for the return values of AddRef and Release. The driver has static
  // storage, so reaching zero frees nothing.
  std::uint32_t references = 0;
  void* host = nullptr;
  // Host clock ticks in one audio frame: 1e9 / 48,000 is about 20,833.33 ns. It stays fractional
  // so that rounding happens once per time stamp and not once per frame.
  double ticksPerFrame = 1e9 / sampleRate;
  // StartIO calls not yet matched by StopIO. Only the step from 0 to 1 restarts the clock and
  // empties the ring.
  std::uint32_t ioCount = 0;
  // Host time that corresponds to sample time 0 of the current run.
  std::uint64_t anchor = 0;
  // Whole zero-time-stamp periods reported since the anchor; GetZeroTimeStamp raises it by at most
  // one per call.
  std::uint64_t periods = 0;
};
State state;
// Each slot packs a lap tag in the upper 32 bits and the bits of one float in the lower 32.
// Because both travel in one atomic word, a reader never pairs a sample with the tag of another
// lap. A slot of 0 has tag 0, which no write produces, so it reads as silence.
std::array<std::atomic<std::uint64_t>, TamberlynMicrophoneRingSlots> ring{};

void clearRing() {
  for (auto& slot : ring)
    slot.store(0, std::memory_order_relaxed);
}

} // namespace

void setHostClock(HostClock clock) {
  clockOverride.store(clock);
}

// A clock installed with setHostClock stays in place; it is not part of what is reset here.
void resetProcessState() {
  {
    std::lock_guard guard(state.mutex);
    state.references = 0;
    state.host = nullptr;
    state.ticksPerFrame = 1e9 / sampleRate;
    state.ioCount = 0;
    state.anchor = 0;
    state.periods = 0;
  }
  clearRing();
}

// StartIO and GetZeroTimeStamp call this with the state mutex held. A replacement clock must
// therefore not call a driver function that takes the mutex, since the mutex is not recursive.
std::uint64_t hostTimeNow() {
  // One load serves both the test and the call, so a concurrent return to null cannot slip in
  // between them.
  if (auto clock = clockOverride.load())
    return clock();
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2,000,000,005.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(now.tv_nsec);
}

namespace {

enum class Direction { write, read };

// Moves n samples between `buffer` and the ring at sample time t; lap tags keep stale or
// never-written slots silent.
void ringTransfer(float* buffer, std::uint32_t n, double t, Direction direction) {
  // Subtracting n keeps the whole block, not just its first sample, below 2^48 - 2^16. Doubles
  // hold every integer in that range exactly. With 65,536 slots, for example, the largest tag
  // would still fit in 32 bits.
  const double limit = std::ldexp(1.0, 48) - std::ldexp(1.0, 16) - static_cast<double>(n);
  // Rejects NaN, infinities, negative times and blocks that reach the limit before the cast to an
  // unsigned integer, which is undefined for values out of range.
  if (!std::isfinite(t) || t < 0 || !(t < limit)) {
    // A rejected read still fills the buffer with zeros, so the caller does not play whatever it
    // held before; a rejected write is dropped.
    if (direction == Direction::read)
      std::memset(buffer, 0, static_cast<std::size_t>(n) * sizeof(float));
    return;
  }
  // The fraction is cut off, so a block at 10.75 starts at sample 10. Writer and reader truncate
  // alike and so agree on the slot.
  const auto s0 = static_cast<std::uint64_t>(t);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t s = s0 + i;
    // The lap number plus one, so that the first lap is told apart from an empty slot. Sample 0
    // goes to slot 0 with tag 1; the sample one full ring later goes to the same slot with tag 2.
    // A late read of sample 0 then finds tag 2 and yields silence instead of newer audio.
    const std::uint64_t tag = s / TamberlynMicrophoneRingSlots + 1;
    auto& slot = ring[s % TamberlynMicrophoneRingSlots];
    if (direction == Direction::write) {
      slot.store((tag << 32) | std::bit_cast<std::uint32_t>(buffer[i]), std::memory_order_relaxed);
    } else {
      // Tag and sample must come from this one load; reading the slot twice could mix two laps.
      // Reading does not consume the slot, so several readers can fetch the same sample time.
      const std::uint64_t value = slot.load(std::memory_order_relaxed);
      buffer[i] =
          (value >> 32) == tag ? std::bit_cast<float>(static_cast<std::uint32_t>(value)) : 0.0F;
    }
  }
}

// One answer of the property table: its full size and how to write it.
class Answer {
public:
  // A fixed-size value; a smaller buffer is '!siz'.
  template <typename T> static Answer strict(const T& value) {
    // The size comes from the type of the argument, which is why callers spell out std::uint32_t
    // or TamberlynObjectID around their constants.
    Answer answer;
    answer.size_ = sizeof(T);
    answer.item_ = sizeof(T);
    std::memcpy(answer.bytes_.data(), &value, sizeof(T));
    return answer;
  }
  // A list of items; a smaller buffer gets the whole items that fit.
  template <typename T, std::size_t N> static Answer lenient(const std::array<T, N>& items) {
    Answer answer;
    answer.size_ = static_cast<std::uint32_t>(sizeof(T) * N);
    answer.item_ = sizeof(T);
    answer.lenient_ = true;
    std::memcpy(answer.bytes_.data(), items.data(), sizeof(T) * N);
    return answer;
  }
  static Answer empty() { return Answer{}; }

  std::uint32_t size() const { return size_; }
  TamberlynStatus write(std::uint32_t dataSize, std::uint32_t* outSize, void* outData) const {
    // An empty answer is a success with size 0, even for a zero-length buffer. Returning here also
    // leaves outData untouched.
    if (size_ == 0) {
      *outSize = 0;
      return 0;
    }
    if (!lenient_) {
      // Nothing is written in this case, neither the data nor *outSize.
      if (dataSize < size_)
        return TAMBERLYN_STATUS_BAD_SIZE;
      std::memcpy(outData, bytes_.data(), size_);
      *outSize = size_;
      return 0;
    }
    // Rounds the buffer down to whole items. For two 4-byte items, a 7-byte buffer gives 7 / 4 * 4
    // = 4, so one item is copied; a 3-byte buffer gives 0, which still counts as success. *outSize
    // then tells the caller how much arrived.
    const std::uint32_t fits = std::min(size_, dataSize / item_ * item_);
    if (fits > 0)
      std::memcpy(outData, bytes_.data(), fits);
    *outSize = fits;
    return 0;
  }

private:
  // Holds a copy of the value, so an answer stays valid after the locals it was made from are
  // gone. A value must fit in 64 bytes; the largest one used is a single
  // TamberlynRangedDescription at 56.
  std::array<std::uint8_t, 64> bytes_{};
  std::uint32_t size_ = 0;
  std::uint32_t item_ = 1;
  bool lenient_ = false;
};

using Result = std::pair<TamberlynStatus, Answer>;

Result found(Answer answer) {
  return {0, answer};
}
Result unknown() {
  return {TAMBERLYN_STATUS_UNKNOWN_PROPERTY, Answer::empty()};
}
// Stores the pointer, not the characters: the property size is that of a pointer, and the caller
// receives the address of a string constant that lives as long as the plug-in is loaded.
Answer text(const char* value) {
  return Answer::strict(value);
}

Result pluginProperty(const TamberlynPropertyAddress& address, std::uint32_t qualifierSize,
                      const void* qualifier) {
  switch (address.selector) {
  case fourcc("bcls"):
    return found(Answer::strict(fourcc("aobj")));
  case fourcc("clas"):
    return found(Answer::strict(fourcc("aplg")));
  case fourcc("ownd"):
  case fourcc("dev#"):
    return found(Answer::lenient(std::array<TamberlynObjectID, 1>{TamberlynMicrophoneDeviceID}));
  case fourcc("lmak"):
    return found(text(manufacturer));
  case fourcc("rsrc"):
    return found(text(resourceBundle));
  case fourcc("stdv"):
    // This selector forms a chain: a stream answers with the device, the device with the plug-in,
    // and the plug-in with 0, which ends it.
    return found(Answer::strict(TamberlynObjectID{0}));
  // Looks up a device by UID. A missing qualifier, one of the wrong size or an unknown UID still
  // succeeds, with object 0. HasProperty depends on this, as it asks without a qualifier.
  case fourcc("uidd"): {
    TamberlynObjectID device = 0;
    if (qualifier && qualifierSize == sizeof(const char*)) {
      const char* uid = nullptr;
      // The qualifier points at a string pointer, not at the text itself. Copying it out makes no
      // assumption about its alignment.
      std::memcpy(&uid, qualifier, sizeof uid);
      if (uid && std::strcmp(uid, deviceUID) == 0)
        device = TamberlynMicrophoneDeviceID;
    }
    return found(Answer::strict(device));
  }
  default:
    return unknown();
  }
}

Result deviceProperty(const TamberlynPropertyAddress& address) {
  const std::uint32_t zero = 0;
  switch (address.selector) {
  case fourcc("bcls"):
    return found(Answer::strict(fourcc("aobj")));
  case fourcc("clas"):
    return found(Answer::strict(fourcc("adev")));
  case fourcc("stdv"):
    return found(Answer::strict(TamberlynObjectID{TamberlynMicrophonePluginID}));
  case fourcc("lnam"):
    return found(text(deviceName));
  case fourcc("lmak"):
    return found(text(manufacturer));
  case fourcc("uid "):
    return found(text(deviceUID));
  case fourcc("muid"):
    return found(text(modelUID));
  case fourcc("tran"):
    return found(Answer::strict(fourcc("virt")));
  case fourcc("akin"):
    return found(Answer::lenient(std::array<TamberlynObjectID, 1>{TamberlynMicrophoneDeviceID}));
  case fourcc("clkd"):
  case fourcc("sflt"):
  case fourcc("ltnc"):
  case fourcc("saft"):
  case fourcc("hidn"):
    return found(Answer::strict(zero));
  case fourcc("livn"):
    return found(Answer::strict(std::uint32_t{1}));
  case fourcc("goin"): {
    // Takes the state mutex, so no caller may enter the property table while holding it.
    std::lock_guard guard(state.mutex);
    return found(Answer::strict(std::uint32_t{state.ioCount > 0 ? 1U : 0U}));
  }
  case fourcc("dflt"):
    // Answers 1 for the input scope alone; every other scope gets 0.
    return found(Answer::strict(std::uint32_t{address.scope == fourcc("inpt") ? 1U : 0U}));
  case fourcc("ctrl"):
    // The property exists but its list is empty, so HasProperty says yes and the data size is 0.
    // An unknown selector would give an error instead.
    return found(Answer::empty());
  case fourcc("nsrt"):
    return found(Answer::strict(sampleRate));
  case fourcc("nsr#"):
    return found(Answer::lenient(std::array<TamberlynValueRange, 1>{{{sampleRate, sampleRate}}}));
  case fourcc("ring"):
    return found(Answer::strict(std::uint32_t{TamberlynMicrophoneZeroTimeStampPeriod}));
  case fourcc("dch2"):
    return found(Answer::lenient(std::array<std::uint32_t, 2>{1, 1}));
  // The scope picks the stream: output gives the feed, input gives the microphone, and any other
  // scope gives both, with the input stream first.
  case fourcc("stm#"):
  case fourcc("ownd"):
    if (address.scope == fourcc("outp"))
      return found(
          Answer::lenient(std::array<TamberlynObjectID, 1>{TamberlynMicrophoneFeedStreamID}));
    if (address.scope == fourcc("inpt"))
      return found(
          Answer::lenient(std::array<TamberlynObjectID, 1>{TamberlynMicrophoneInputStreamID}));
    return found(Answer::lenient(std::array<TamberlynObjectID, 2>{
        TamberlynMicrophoneInputStreamID, TamberlynMicrophoneFeedStreamID}));
  default:
    return unknown();
  }
}

Result streamProperty(TamberlynObjectID stream, const TamberlynPropertyAddress& address) {
  // The two streams differ just in name, direction and terminal type; they share one format. The
  // scope of the address plays no part in stream answers.
  const bool input = stream == TamberlynMicrophoneInputStreamID;
  switch (address.selector) {
  case fourcc("bcls"):
    return found(Answer::strict(fourcc("aobj")));
  case fourcc("clas"):
    return found(Answer::strict(fourcc("astr")));
  case fourcc("stdv"):
    return found(Answer::strict(TamberlynObjectID{TamberlynMicrophoneDeviceID}));
  case fourcc("lnam"):
    return found(text(input ? inputStreamName : feedStreamName));
  case fourcc("ownd"):
    return found(Answer::empty());
  case fourcc("sact"):
  case fourcc("schn"):
    return found(Answer::strict(std::uint32_t{1}));
  case fourcc("sdir"):
    return found(Answer::strict(std::uint32_t{input ? 1U : 0U}));
  case fourcc("term"):
    return found(Answer::strict(input ? fourcc("micr") : fourcc("spkr")));
  case fourcc("ltnc"):
    return found(Answer::strict(std::uint32_t{0}));
  case fourcc("pft "):
  case fourcc("sfmt"):
    return found(Answer::strict(streamFormat));
  case fourcc("pfta"):
  case fourcc("sfma"):
    return found(Answer::lenient(
        std::array<TamberlynRangedDescription, 1>{{{streamFormat, {sampleRate, sampleRate}}}}));
  default:
    return unknown();
  }
}

// The one property table.
Result propertyWorker(TamberlynObjectID object, const TamberlynPropertyAddress* address,
                      std::uint32_t qualifierSize, const void* qualifier) {
  // Checked before the object, so a null address gives the illegal status even for an unknown
  // object. HasProperty and IsPropertySettable rely on this check, as they pass the address on
  // untested.
  if (!address)
    return {TAMBERLYN_STATUS_ILLEGAL, Answer::empty()};
  switch (object) {
  case TamberlynMicrophonePluginID:
    return pluginProperty(*address, qualifierSize, qualifier);
  case TamberlynMicrophoneDeviceID:
    return deviceProperty(*address);
  case TamberlynMicrophoneInputStreamID:
  case TamberlynMicrophoneFeedStreamID:
    return streamProperty(object, *address);
  default:
    return {TAMBERLYN_STATUS_BAD_OBJECT, Answer::empty()};
  }
}

} // namespace

// The one function table (filled in below) and the driver reference that points at it.
extern TamberlynDriverInterface table;
// The address of this pointer is the driver reference, giving callers the pointer to a function
// table pointer that they call through. The table must be declared first because its definition
// needs the functions below.
TamberlynDriverInterface* tablePointer = &table;

namespace {
// Compares identity, not content: another pointer to the same table is not accepted. The argument
// is never dereferenced, so a wrong reference is refused without reading its memory.
bool isDriver(const void* driver) {
  return driver != nullptr && driver == static_cast<const void*>(&tablePointer);
}
} // namespace
} // namespace tamberlyn::microphone

using namespace tamberlyn::microphone;

extern "C" {

static TamberlynStatus TamberlynMicrophone_QueryInterface(void* driver, const uint8_t* uuid,
                                                          void** outInterface);
static uint32_t TamberlynMicrophone_AddRef(void* driver);
static uint32_t TamberlynMicrophone_Release(void* driver);
static TamberlynStatus TamberlynMicrophone_Initialize(TamberlynDriverRef driver, void* host);
// The device is fixed, so creating and destroying are both refused, whatever the arguments.
static TamberlynStatus TamberlynMicrophone_CreateDevice(TamberlynDriverRef, const void*,
                                                        const void*, TamberlynObjectID*) {
  return TAMBERLYN_STATUS_UNSUPPORTED;
}
static TamberlynStatus TamberlynMicrophone_DestroyDevice(TamberlynDriverRef, TamberlynObjectID) {
  return TAMBERLYN_STATUS_UNSUPPORTED;
}
// Returns 0 on success, so callers can write `if (const auto status = ...)` and leave on any
// nonzero value. A wrong driver and a wrong device give the same status.
static TamberlynStatus deviceOnly(TamberlynDriverRef driver, TamberlynObjectID device) {
  return isDriver(driver) && device == TamberlynMicrophoneDeviceID ? 0
                                                                   : TAMBERLYN_STATUS_BAD_OBJECT;
}
static TamberlynStatus TamberlynMicrophone_AddDeviceClient(TamberlynDriverRef driver,
                                                           TamberlynObjectID device, const void*) {
  return deviceOnly(driver, device);
}
static TamberlynStatus TamberlynMicrophone_RemoveDeviceClient(TamberlynDriverRef driver,
                                                              TamberlynObjectID device,
                                                              const void*) {
  return deviceOnly(driver, device);
}
// The format and rate never change, so there is nothing to perform or abort; both calls succeed
// and ignore their arguments.
static TamberlynStatus TamberlynMicrophone_PerformDeviceConfigurationChange(TamberlynDriverRef,
                                                                            TamberlynObjectID,
                                                                            uint64_t, void*) {
  return 0;
}
static TamberlynStatus TamberlynMicrophone_AbortDeviceConfigurationChange(TamberlynDriverRef,
                                                                          TamberlynObjectID,
                                                                          uint64_t, void*) {
  return 0;
}
static uint8_t TamberlynMicrophone_HasProperty(TamberlynDriverRef driver, TamberlynObjectID object,
                                               int32_t, const TamberlynPropertyAddress* address) {
  return isDriver(driver) && propertyWorker(object, address, 0, nullptr).first == 0;
}
static TamberlynStatus
TamberlynMicrophone_IsPropertySettable(TamberlynDriverRef driver, TamberlynObjectID object, int32_t,
                                       const TamberlynPropertyAddress* address,
                                       uint8_t* outSettable) {
  if (!isDriver(driver) || !outSettable)
    return TAMBERLYN_STATUS_BAD_OBJECT;
  // Runs the full lookup for its status alone, so an unknown property reports its own error and
  // leaves *outSettable as it was. Known properties are all read-only, in line with
  // SetPropertyData.
  const auto status = propertyWorker(object, address, 0, nullptr).first;
  if (status != 0)
    return status;
  *outSettable = 0;
  return 0;
}
static TamberlynStatus
TamberlynMicrophone_GetPropertyDataSize(TamberlynDriverRef driver, TamberlynObjectID object,
                                        int32_t, const TamberlynPropertyAddress* address,
                                        uint32_t qualifierSize, const void* qualifier,
                                        uint32_t* outSize) {
  if (!isDriver(driver))
    return TAMBERLYN_STATUS_BAD_OBJECT;
  if (!address || !outSize)
    return TAMBERLYN_STATUS_ILLEGAL;
  // Size and data queries build their answer in the same way, so a buffer of the size reported
  // here takes the whole value.
  const auto [status, answer] = propertyWorker(object, address, qualifierSize, qualifier);
  if (status == 0)
    *outSize = answer.size();
  return status;
}
static TamberlynStatus TamberlynMicrophone_GetPropertyData(TamberlynDriverRef driver,
                                                           TamberlynObjectID object, int32_t,
                                                           const TamberlynPropertyAddress* address,
                                                           uint32_t qualifierSize,
                                                           const void* qualifier, uint32_t dataSize,
                                                           uint32_t* outSize, void* outData) {
  if (!isDriver(driver))
    return TAMBERLYN_STATUS_BAD_OBJECT;
  if (!address || !outSize || !outData)
    return TAMBERLYN_STATUS_ILLEGAL;
  const auto [status, answer] = propertyWorker(object, address, qualifierSize, qualifier);
  if (status != 0)
    return status;
  return answer.write(dataSize, outSize, outData);
}
static TamberlynStatus TamberlynMicrophone_SetPropertyData(TamberlynDriverRef driver,
                                                           TamberlynObjectID, int32_t,
                                                           const TamberlynPropertyAddress*,
                                                           uint32_t, const void*, uint32_t,
                                                           const void*) {
  return isDriver(driver) ? TAMBERLYN_STATUS_UNSUPPORTED : TAMBERLYN_STATUS_BAD_OBJECT;
}
static TamberlynStatus TamberlynMicrophone_StartIO(TamberlynDriverRef driver,
                                                   TamberlynObjectID device, uint32_t) {
  if (const auto status = deviceOnly(driver, device))
    return status;
  std::lock_guard guard(state.mutex);
  // Only the first start begins a new timeline; a later one joins the running clock, since moving
  // the anchor would make time jump for those already running.
  if (state.ioCount == 0) {
    state.periods = 0;
    state.anchor = hostTimeNow();
    // Sample times begin at 0 again, so their tags repeat those of the previous run. Without
    // clearing, old audio would match and be heard again.
    clearRing();
  }
  ++state.ioCount;
  return 0;
}
static TamberlynStatus TamberlynMicrophone_StopIO(TamberlynDriverRef driver,
                                                  TamberlynObjectID device, uint32_t) {
  if (const auto status = deviceOnly(driver, device))
    return status;
  std::lock_guard guard(state.mutex);
  // A surplus stop is ignored; without the test the unsigned count would wrap to a huge value and
  // the next start would not reset the clock.
  if (state.ioCount > 0)
    --state.ioCount;
  return 0;
}
static TamberlynStatus TamberlynMicrophone_GetZeroTimeStamp(TamberlynDriverRef driver,
                                                            TamberlynObjectID device, uint32_t,
                                                            double* outSampleTime,
                                                            uint64_t* outHostTime,
                                                            uint64_t* outSeed) {
  if (const auto status = deviceOnly(driver, device))
    return status;
  // Tested before any period is counted, so a failed call does not use one up.
  if (!outSampleTime || !outHostTime || !outSeed)
    return TAMBERLYN_STATUS_ILLEGAL;
  std::lock_guard guard(state.mutex);
  const double period = double{TamberlynMicrophoneZeroTimeStampPeriod} * state.ticksPerFrame;
  const std::uint64_t now = hostTimeNow();
  // Multiplies from the anchor each time instead of adding to the last result, so the truncation
  // to whole ticks does not build up over a long run.
  const auto at = [&](std::uint64_t periods) {
    return state.anchor + static_cast<std::uint64_t>(static_cast<double>(periods) * period);
  };
  std::uint64_t hostTime = 0;
  // Moves on by at most one period per call. With an anchor of 1,000 and a period of 100 ticks, a
  // call at 1,099 reports 1,000 and one at 1,100 reports 1,100. If the next call comes at 1,350,
  // it reports 1,200 and the one after it 1,300, so a late caller catches up step by step.
  if (const auto next = at(state.periods + 1); next <= now) {
    ++state.periods;
    hostTime = next;
  } else {
    hostTime = at(state.periods);
  }
  *outSampleTime =
      static_cast<double>(state.periods) * double{TamberlynMicrophoneZeroTimeStampPeriod};
  *outHostTime = hostTime;
  *outSeed = 1;
  return 0;
}
static TamberlynStatus TamberlynMicrophone_WillDoIOOperation(TamberlynDriverRef driver,
                                                             TamberlynObjectID device, uint32_t,
                                                             uint32_t operation, uint8_t* outWillDo,
                                                             uint8_t* outWillDoInPlace) {
  if (const auto status = deviceOnly(driver, device))
    return status;
  // Both outputs are optional. In-place is reported for every operation, which fits DoIOOperation:
  // it works on the main buffer and ignores the secondary one.
  if (outWillDo)
    *outWillDo = operation == TAMBERLYN_FOURCC('r', 'i', 't', 'e') ||
                 operation == TAMBERLYN_FOURCC('r', 'e', 'a', 'd');
  if (outWillDoInPlace)
    *outWillDoInPlace = 1;
  return 0;
}
static TamberlynStatus TamberlynMicrophone_BeginIOOperation(TamberlynDriverRef driver,
                                                            TamberlynObjectID device, uint32_t,
                                                            uint32_t, uint32_t,
                                                            const TamberlynIOCycleInfo*) {
  return deviceOnly(driver, device);
}
static TamberlynStatus TamberlynMicrophone_DoIOOperation(TamberlynDriverRef driver,
                                                         TamberlynObjectID device,
                                                         TamberlynObjectID stream, uint32_t,
                                                         uint32_t operation, uint32_t frames,
                                                         const TamberlynIOCycleInfo* cycle,
                                                         void* mainBuffer, void*) {
  if (const auto status = deviceOnly(driver, device))
    return status;
  // A missing buffer or cycle is a successful no-op, as is an operation that does not belong to
  // the given stream.
  if (!mainBuffer || !cycle)
    return 0;
  // The buffer must hold at least `frames` floats, one for each frame. Writes are placed by the
  // cycle's output time and reads by its input time, so a reader gets the sample that was fed for
  // the same sample time. No mutex is taken on this path.
  auto* samples = static_cast<float*>(mainBuffer);
  if (operation == TAMBERLYN_FOURCC('r', 'i', 't', 'e') &&
      stream == TamberlynMicrophoneFeedStreamID)
    ringTransfer(samples, frames, cycle->outputTime.sampleTime, Direction::write);
  else if (operation == TAMBERLYN_FOURCC('r', 'e', 'a', 'd') &&
           stream == TamberlynMicrophoneInputStreamID)
    ringTransfer(samples, frames, cycle->inputTime.sampleTime, Direction::read);
  return 0;
}
static TamberlynStatus TamberlynMicrophone_EndIOOperation(TamberlynDriverRef driver,
                                                          TamberlynObjectID device, uint32_t,
                                                          uint32_t, uint32_t,
                                                          const TamberlynIOCycleInfo*) {
  return deviceOnly(driver, device);
}

} // extern "C"

namespace tamberlyn::microphone {

// The entries are matched to the fields by position, so their order must follow
// TamberlynDriverInterface. AddRef and Release, for instance, have the same signature, and
// swapping them would still compile.
TamberlynDriverInterface table = {
    nullptr,
    TamberlynMicrophone_QueryInterface,
    TamberlynMicrophone_AddRef,
    TamberlynMicrophone_Release,
    TamberlynMicrophone_Initialize,
    TamberlynMicrophone_CreateDevice,
    TamberlynMicrophone_DestroyDevice,
    TamberlynMicrophone_AddDeviceClient,
    TamberlynMicrophone_RemoveDeviceClient,
    TamberlynMicrophone_PerformDeviceConfigurationChange,
    TamberlynMicrophone_AbortDeviceConfigurationChange,
    TamberlynMicrophone_HasProperty,
    TamberlynMicrophone_IsPropertySettable,
    TamberlynMicrophone_GetPropertyDataSize,
    TamberlynMicrophone_GetPropertyData,
    TamberlynMicrophone_SetPropertyData,
    TamberlynMicrophone_StartIO,
    TamberlynMicrophone_StopIO,
    TamberlynMicrophone_GetZeroTimeStamp,
    TamberlynMicrophone_WillDoIOOperation,
    TamberlynMicrophone_BeginIOOperation,
    TamberlynMicrophone_DoIOOperation,
    TamberlynMicrophone_EndIOOperation,
};

} // namespace tamberlyn::microphone

extern "C" {

// Hands out the shared driver reference without counting it; counting begins with QueryInterface
// or AddRef. The requested type must point at 16 readable bytes.
void* TamberlynMicrophone_Create(void*, const uint8_t* requestedType) {
  if (!requestedType || std::memcmp(requestedType, pluginType.data(), pluginType.size()) != 0)
    return nullptr;
  return &tamberlyn::microphone::tablePointer;
}

static TamberlynStatus TamberlynMicrophone_QueryInterface(void* driver, const uint8_t* uuid,
                                                          void** outInterface) {
  if (!isDriver(driver) || !outInterface)
    return TAMBERLYN_STATUS_BAD_OBJECT;
  if (!uuid)
    return TAMBERLYN_STATUS_NO_INTERFACE;
  if (std::memcmp(uuid, unknownInterface.data(), 16) != 0 &&
      std::memcmp(uuid, driverInterface.data(), 16) != 0)
    return TAMBERLYN_STATUS_NO_INTERFACE;
  // The reference is counted before the pointer is handed out, so each successful query needs its
  // own Release. Failed queries leave both the count and *outInterface alone.
  std::lock_guard guard(state.mutex);
  ++state.references;
  *outInterface = &tamberlyn::microphone::tablePointer;
  return 0;
}

static uint32_t TamberlynMicrophone_AddRef(void* driver) {
  if (!isDriver(driver))
    return 0;
  std::lock_guard guard(state.mutex);
  return ++state.references;
}

static uint32_t TamberlynMicrophone_Release(void* driver) {
  if (!isDriver(driver))
    return 0;
  std::lock_guard guard(state.mutex);
  // Stays at 0 on a surplus release instead of wrapping round.
  if (state.references > 0)
    --state.references;
  return state.references;
}

// Stores the host pointer and empties the ring, but leaves the IO count, anchor and periods to
// StartIO.
static TamberlynStatus TamberlynMicrophone_Initialize(TamberlynDriverRef driver, void* host) {
  if (!isDriver(driver))
    return TAMBERLYN_STATUS_BAD_OBJECT;
  std::lock_guard guard(state.mutex);
  state.host = host;
  // The monotonic clock counts nanoseconds: a timebase of 1/1.
  state.ticksPerFrame = (1.0 / 1.0) * 1'000'000'000.0 / sampleRate;
  clearRing();
  return 0;
}

} // extern "C"
