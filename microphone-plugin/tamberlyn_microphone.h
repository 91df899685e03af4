/*
 * Declares a C-compatible binary interface: fixed-layout structs, integer codes and a table of
 * function pointers, usable from C and C++ alike. A caller starts with the factory, receives a
 * pointer to a pointer to the table, and passes that same reference back as the first argument of
 * each call. Object numbers from the enum then select the plug-in, device or stream a call is
 * about, and a property address selects one of its values. Results travel through out parameters
 * while most entries return a status. Field order, field widths and table order are all part of
 * the contract, so changing one means rebuilding both sides.
 */
#pragma once
/* The microphone plug-in's C interface: a loopback audio device whose feed stream's sound comes
 * back out of its input stream. The sound server loads the library, calls the factory and then
 * drives the device only through the returned function table. Every entry checks its pointers
 * and sizes, so a misbehaving caller gets a status code, never a crash. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TamberlynObjectID;
typedef int32_t TamberlynStatus;

/* Four-character codes, big-endian as text. */
#ifdef __cplusplus
constexpr uint32_t TAMBERLYN_FOURCC(char a, char b, char c, char d) {
  /* The inner cast to uint8_t matters where char is signed: a byte such as 0xE9 would otherwise
     widen to 0xFFFFFFE9 and overwrite the characters above it. With '!obj' the bytes 0x21, 0x6F,
     0x62 and 0x6A give 0x216F626A. */
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(d));
}
#define TAMBERLYN_STATUS(value) static_cast<TamberlynStatus>(static_cast<uint32_t>(value))
#else
/* C has no constexpr functions here, so a macro keeps the result usable in case labels and static
   initialisers. Each argument is parenthesised and evaluated once. */
#define TAMBERLYN_FOURCC(a, b, c, d)                                                               \
  ((uint32_t)(((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d)))
#define TAMBERLYN_STATUS(value) ((TamberlynStatus)(uint32_t)(value))
#endif

/* The object numbers are distinct, so one number tells plug-in, device and stream apart without a
   separate kind. The ring size is a power of two and four times the time stamp period: 4 * 16384 =
   65536. */
enum {
  TamberlynMicrophonePluginID = 1,
  TamberlynMicrophoneDeviceID = 2,
  TamberlynMicrophoneInputStreamID = 3,
  TamberlynMicrophoneFeedStreamID = 4,
  TamberlynMicrophoneZeroTimeStampPeriod = 16384,
  TamberlynMicrophoneRingSlots = 65536
};

/* The first five codes have a clear top bit and so are positive as TamberlynStatus. Test for a
   particular code or for non-zero, because a "less than zero" test would miss them. */
#define TAMBERLYN_STATUS_BAD_OBJECT TAMBERLYN_STATUS(0x216F626AU)       /* '!obj' */
#define TAMBERLYN_STATUS_UNKNOWN_PROPERTY TAMBERLYN_STATUS(0x77686F3FU) /* 'who?' */
#define TAMBERLYN_STATUS_BAD_SIZE TAMBERLYN_STATUS(0x2173697AU)         /* '!siz' */
#define TAMBERLYN_STATUS_ILLEGAL TAMBERLYN_STATUS(0x6E6F7065U)          /* 'nope' */
#define TAMBERLYN_STATUS_UNSUPPORTED TAMBERLYN_STATUS(0x756E6F70U)      /* 'unop' */
/* The top bit is set here, so the signed status is negative: 0x80000004 becomes -2147483644. Going
   through uint32_t first keeps the bit pattern. */
#define TAMBERLYN_STATUS_NO_INTERFACE TAMBERLYN_STATUS(0x80000004U)

typedef struct TamberlynPropertyAddress {
  uint32_t selector;
  uint32_t scope;
  uint32_t element;
} TamberlynPropertyAddress;

/* The 40-byte linear PCM description. */
typedef struct TamberlynStreamDescription {
  /* One 8-byte double and eight 4-byte fields give 8 + 32 = 40 bytes without padding. For packed,
     interleaved stereo in 32-bit samples, bytesPerFrame is 2 * 4 = 8, and with one frame per
     packet bytesPerPacket is 8 too. */
  double sampleRate;
  uint32_t formatID;
  uint32_t formatFlags;
  uint32_t bytesPerPacket;
  uint32_t framesPerPacket;
  uint32_t bytesPerFrame;
  uint32_t channelsPerFrame;
  uint32_t bitsPerChannel;
  uint32_t reserved;
} TamberlynStreamDescription;

typedef struct TamberlynValueRange {
  double minimum;
  double maximum;
} TamberlynValueRange;

/* The 56-byte ranged description. */
typedef struct TamberlynRangedDescription {
  /* The range starts at offset 40, directly after the format, and its two doubles bring the total
     to 56. */
  TamberlynStreamDescription format;
  TamberlynValueRange sampleRateRange;
} TamberlynRangedDescription;

typedef struct TamberlynTimeStamp {
  /* A double counts whole frames exactly up to 2^53. */
  double sampleTime;
  uint64_t hostTime;
} TamberlynTimeStamp;

typedef struct TamberlynIOCycleInfo {
  TamberlynTimeStamp currentTime;
  TamberlynTimeStamp inputTime;
  TamberlynTimeStamp outputTime;
} TamberlynIOCycleInfo;

typedef struct TamberlynDriverInterface TamberlynDriverInterface;
/* The double pointer follows the COM convention: a call reads (*driver)->StartIO(driver, device,
   client). */
typedef TamberlynDriverInterface** TamberlynDriverRef;

/* The function table: a reserved entry and the 22 entry points in the sound server's order. */
struct TamberlynDriverInterface {
  /* This slot keeps QueryInterface at the second pointer position. Removing it would shift every
     later entry and make callers jump to the wrong function. */
  void* reserved;
  TamberlynStatus (*QueryInterface)(void* driver, const uint8_t* uuid, void** outInterface);
  uint32_t (*AddRef)(void* driver);
  uint32_t (*Release)(void* driver);
  TamberlynStatus (*Initialize)(TamberlynDriverRef driver, void* host);
  TamberlynStatus (*CreateDevice)(TamberlynDriverRef driver, const void* description,
                                  const void* clientInfo, TamberlynObjectID* outDevice);
  TamberlynStatus (*DestroyDevice)(TamberlynDriverRef driver, TamberlynObjectID device);
  TamberlynStatus (*AddDeviceClient)(TamberlynDriverRef driver, TamberlynObjectID device,
                                     const void* clientInfo);
  TamberlynStatus (*RemoveDeviceClient)(TamberlynDriverRef driver, TamberlynObjectID device,
                                        const void* clientInfo);
  TamberlynStatus (*PerformDeviceConfigurationChange)(TamberlynDriverRef driver,
                                                      TamberlynObjectID device, uint64_t action,
                                                      void* changeInfo);
  TamberlynStatus (*AbortDeviceConfigurationChange)(TamberlynDriverRef driver,
                                                    TamberlynObjectID device, uint64_t action,
                                                    void* changeInfo);
  /* The answer is the return value itself, so a bad argument can't be reported as a status here. */
  uint8_t (*HasProperty)(TamberlynDriverRef driver, TamberlynObjectID object, int32_t client,
                         const TamberlynPropertyAddress* address);
  TamberlynStatus (*IsPropertySettable)(TamberlynDriverRef driver, TamberlynObjectID object,
                                        int32_t client, const TamberlynPropertyAddress* address,
                                        uint8_t* outSettable);
  TamberlynStatus (*GetPropertyDataSize)(TamberlynDriverRef driver, TamberlynObjectID object,
                                         int32_t client, const TamberlynPropertyAddress* address,
                                         uint32_t qualifierSize, const void* qualifier,
                                         uint32_t* outSize);
  /* dataSize is the room in outData, while outSize reports the bytes produced. GetPropertyDataSize
     takes the same address and qualifier, so a caller can size the buffer first. */
  TamberlynStatus (*GetPropertyData)(TamberlynDriverRef driver, TamberlynObjectID object,
                                     int32_t client, const TamberlynPropertyAddress* address,
                                     uint32_t qualifierSize, const void* qualifier,
                                     uint32_t dataSize, uint32_t* outSize, void* outData);
  TamberlynStatus (*SetPropertyData)(TamberlynDriverRef driver, TamberlynObjectID object,
                                     int32_t client, const TamberlynPropertyAddress* address,
                                     uint32_t qualifierSize, const void* qualifier,
                                     uint32_t dataSize, const void* data);
  TamberlynStatus (*StartIO)(TamberlynDriverRef driver, TamberlynObjectID device, uint32_t client);
  TamberlynStatus (*StopIO)(TamberlynDriverRef driver, TamberlynObjectID device, uint32_t client);
  TamberlynStatus (*GetZeroTimeStamp)(TamberlynDriverRef driver, TamberlynObjectID device,
                                      uint32_t client, double* outSampleTime, uint64_t* outHostTime,
                                      uint64_t* outSeed);
  TamberlynStatus (*WillDoIOOperation)(TamberlynDriverRef driver, TamberlynObjectID device,
                                       uint32_t client, uint32_t operation, uint8_t* outWillDo,
                                       uint8_t* outWillDoInPlace);
  TamberlynStatus (*BeginIOOperation)(TamberlynDriverRef driver, TamberlynObjectID device,
                                      uint32_t client, uint32_t operation, uint32_t frames,
                                      const TamberlynIOCycleInfo* cycle);
  /* Unlike the begin and end entries, this one names a stream. mainBuffer is not const because one
     signature serves both directions: sound is taken from it for the feed stream and placed in it
     for the input stream. */
  TamberlynStatus (*DoIOOperation)(TamberlynDriverRef driver, TamberlynObjectID device,
                                   TamberlynObjectID stream, uint32_t client, uint32_t operation,
                                   uint32_t frames, const TamberlynIOCycleInfo* cycle,
                                   void* mainBuffer, void* secondaryBuffer);
  TamberlynStatus (*EndIOOperation)(TamberlynDriverRef driver, TamberlynObjectID device,
                                    uint32_t client, uint32_t operation, uint32_t frames,
                                    const TamberlynIOCycleInfo* cycle);
};

/* The factory: the driver reference when `requestedType` (16 bytes) is the plug-in type, else
 * null. Always the same reference; the reference count is left alone. */
__attribute__((visibility("default"))) void*
TamberlynMicrophone_Create(void* allocator, const uint8_t* requestedType);

#ifdef __cplusplus
}
#endif
