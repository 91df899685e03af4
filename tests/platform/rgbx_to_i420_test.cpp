/*
 * Builds small pictures in memory, converts them to I420 and checks the planes sample by sample.
 * Screen supplies the source rows and Output the destination planes, whose guard bytes reveal
 * writes past a row's end. One shared list of pictures feeds three comparisons: each kernel
 * against the portable one, the whole conversion against libswscale, and banded conversion against
 * the whole. A fourth test uses flat colours with known results. Kernels and bands must agree
 * exactly, while libswscale may differ by one step.
 */
#include "platform/linux/rgbx_to_i420.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>

extern "C" {
#include <libswscale/swscale.h>
}

namespace tamberlyn {
namespace {

// A picture of 4 bytes a pixel with `padding` spare bytes after each row.
struct Screen {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> bytes;

  // The colour function gives the first three bytes in memory order, so {0, 0, 255} is red when
  // read as BGR and blue when read as RGB. Padding keeps the 0xee fill.
  Screen(int w, int h, int padding, const std::function<std::array<int, 3>(int, int)>& colour)
      : width(w), height(h), stride(w * 4 + padding),
        bytes(static_cast<std::size_t>(stride) * h, 0xee) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const auto c = colour(x, y);
        // Rows are a stride apart, not a width: at 100 pixels wide with 12 bytes of padding the
        // stride is 412, so pixel (3, 2) starts at byte 2 * 412 + 12 = 836.
        std::uint8_t* p = bytes.data() + static_cast<std::size_t>(y) * stride + 4 * x;
        p[0] = static_cast<std::uint8_t>(c[0]);
        p[1] = static_cast<std::uint8_t>(c[1]);
        p[2] = static_cast<std::uint8_t>(c[2]);
        // It varies from pixel to pixel, so a conversion that mixed it in would spoil even a flat
        // colour.
        p[3] = static_cast<std::uint8_t>(x * 7 + y); // never read as colour
      }
  }
  // The 0 is the picture row at which the buffer starts; the band test passes another. The result
  // points into this object's bytes, so the Screen must outlive it.
  RgbxRows rows(bool rgb = false) const { return {bytes.data(), stride, width, height, 0, rgb}; }
};

// I420 planes with a guard byte pattern after every row, which nothing may touch.
struct Output {
  static constexpr int guard = 8;
  int width = 0;
  int height = 0;
  std::array<std::vector<std::uint8_t>, 3> planes;
  std::array<int, 3> strides{};

  // Chroma sizes round up so that an odd last column or row still gets a sample: 67x33 has 34x17
  // chroma samples, stored with a stride of 42.
  Output(int w, int h) : width(w), height(h) {
    const int chromaWidth = (w + 1) / 2;
    strides = {w + guard, chromaWidth + guard, chromaWidth + guard};
    planes[0].assign(static_cast<std::size_t>(strides[0]) * h, 0x5a);
    for (int i = 1; i < 3; ++i)
      planes[static_cast<std::size_t>(i)].assign(
          static_cast<std::size_t>(strides[static_cast<std::size_t>(i)]) * ((h + 1) / 2), 0x5a);
  }
  I420Planes target() { return {{planes[0].data(), planes[1].data(), planes[2].data()}, strides}; }
  // Takes x beyond the plane's width too, which is how the guard bytes are read.
  int sample(int plane, int x, int y) const {
    const auto p = static_cast<std::size_t>(plane);
    return planes[p][static_cast<std::size_t>(y) * strides[p] + x];
  }
  int planeWidth(int plane) const { return plane == 0 ? width : (width + 1) / 2; }
  int planeHeight(int plane) const { return plane == 0 ? height : (height + 1) / 2; }
  // Looks at the bytes right of each row. A write just before a row's start lands in the guard of
  // the row above, so it shows as well, except ahead of the first row.
  bool guardsIntact() const {
    for (int plane = 0; plane < 3; ++plane)
      for (int y = 0; y < planeHeight(plane); ++y)
        for (int x = planeWidth(plane); x < planeWidth(plane) + guard; ++x)
          if (sample(plane, x, y) != 0x5a)
            return false;
    return true;
  }
};

// The largest difference between two outputs, sample by sample.
int largestDifference(const Output& a, const Output& b) {
  // Sizes come from the first output, so both must have the same dimensions. Guard bytes are left
  // out.
  int largest = 0;
  for (int plane = 0; plane < 3; ++plane)
    for (int y = 0; y < a.planeHeight(plane); ++y)
      for (int x = 0; x < a.planeWidth(plane); ++x)
        largest = std::max(largest, std::abs(a.sample(plane, x, y) - b.sample(plane, x, y)));
  return largest;
}

// A fixed hash of the position, so a failing picture is the same on every run. The arithmetic is
// unsigned because it is meant to wrap.
std::uint32_t noise(int x, int y) {
  std::uint32_t n =
      static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
  n ^= n >> 13;
  n *= 0x5bd1e995u;
  return n ^ (n >> 15);
}

struct Case {
  const char* name;
  int width;
  int height;
  int padding;
  std::function<std::array<int, 3>(int, int)> colour;
};

// Pure colours, gradients, fine detail and extremes, at sizes that leave every kernel a tail and
// odd sizes whose last column or row has no partner.
std::vector<Case> cases() {
  return {
      {"noise 1920x1080", 1920, 1080, 0,
       [](int x, int y) {
         const auto n = noise(x, y);
         return std::array<int, 3>{int(n & 255), int((n >> 8) & 255), int((n >> 16) & 255)};
       }},
      {"gradients 100x38 padded", 100, 38, 12,
       [](int x, int y) {
         // The divisors are the largest x, y and x + y (99, 37 and 136), so each channel runs from
         // exactly 0 to 255.
         return std::array<int, 3>{x * 255 / 99, y * 255 / 37, (x + y) * 255 / 136};
       }},
      {"checks 67x33 (odd)", 67, 33, 4,
       [](int x, int y) {
         // Blocks of 3x2 pixels step through the eight on/off mixes of three channels. At (7, 5)
         // the sum is 2 + 2 = 4, so only the third byte is 255. Blocks three wide do not line up
         // with the two-pixel chroma grid.
         const int c = (x / 3 + y / 2) % 8;
         return std::array<int, 3>{c & 1 ? 255 : 0, c & 2 ? 255 : 0, c & 4 ? 255 : 0};
       }},
      {"white 1x1", 1, 1, 0,
       [](int, int) {
         return std::array<int, 3>{255, 255, 255};
       }},
      {"red 3x5", 3, 5, 0,
       [](int, int) {
         return std::array<int, 3>{0, 0, 255};
       }},
      {"stripes 129x2", 129, 2, 0,
       [](int x, int) {
         // Neighbouring columns are opposites, so chroma has to mix black with white; column 128,
         // the last, has no partner.
         return x % 2 ? std::array<int, 3>{255, 255, 255} : std::array<int, 3>{0, 0, 0};
       }},
  };
}

TEST(RgbxToI420Test, EveryKernelGivesThePortableBytesAndStaysInsideThePlanes) {
  const auto kernels = availableRgbxKernels();
  // The portable kernel is the yardstick for the others, so the test stops if it is not there.
  ASSERT_EQ(kernels.front(), RgbxKernel::portable);
  for (const auto& c : cases())
    for (const bool rgb : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (rgb ? " rgb" : " bgr"));
      const Screen screen(c.width, c.height, c.padding, c.colour);
      Output portable(c.width, c.height);
      // The range counts chroma rows, each standing for two picture rows: a height of 33 gives 0
      // to 17, the last with a single row.
      convertRgbxRows(screen.rows(rgb), portable.target(), 0, (c.height + 1) / 2,
                      RgbxKernel::portable);
      EXPECT_TRUE(portable.guardsIntact());
      for (const auto kernel : kernels) {
        SCOPED_TRACE(static_cast<int>(kernel));
        Output output(c.width, c.height);
        convertRgbxRows(screen.rows(rgb), output.target(), 0, (c.height + 1) / 2, kernel);
        EXPECT_EQ(largestDifference(output, portable), 0);
        EXPECT_TRUE(output.guardsIntact());
      }
    }
}

// The pictures the device saw before came from libswscale (bilinear, BT.709, limited range):
// the colours stay what they were, to within one step per sample.
TEST(RgbxToI420Test, MatchesTheLibswscaleConversionItReplaces) {
  for (const auto& c : cases()) {
    // Of the list, this leaves the noise and the gradients.
    if (c.width % 2 || c.height % 2)
      continue; // the captures always stream even sizes
    for (const bool rgb : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (rgb ? " rgb" : " bgr"));
      const Screen screen(c.width, c.height, c.padding, c.colour);
      Output ours(c.width, c.height);
      convertRgbxToI420(screen.rows(rgb), ours.target());
      // Source and destination have the same size, so the scaler changes only the format and the
      // chroma resolution.
      SwsContext* scaler =
          sws_getContext(c.width, c.height, rgb ? AV_PIX_FMT_RGB0 : AV_PIX_FMT_BGR0, c.width,
                         c.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      ASSERT_NE(scaler, nullptr);
      // Without this call libswscale would use its BT.601 default. The 1 marks full-range input
      // and the 0 after the BT.709 table limited-range output; brightness 0 with contrast and
      // saturation at 1 << 16, which is 1.0 in fixed point, leaves the levels alone.
      sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                               sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
      Output theirs(c.width, c.height);
      const std::uint8_t* source[4] = {screen.bytes.data(), nullptr, nullptr, nullptr};
      const int sourceStride[4] = {screen.stride, 0, 0, 0};
      std::uint8_t* planes[4] = {theirs.planes[0].data(), theirs.planes[1].data(),
                                 theirs.planes[2].data(), nullptr};
      const int strides[4] = {theirs.strides[0], theirs.strides[1], theirs.strides[2], 0};
      sws_scale(scaler, source, sourceStride, 0, c.height, planes, strides);
      sws_freeContext(scaler);
      EXPECT_LE(largestDifference(ours, theirs), 1);
    }
  }
}

TEST(RgbxToI420Test, PureColoursComeOutAsBt709LimitedRange) {
  struct Colour {
    std::array<int, 3> bgr;
    std::array<int, 3> yuv;
  };
  // For red, luma is 16 + 219 * 0.2126 = 62.6, rounded to 63, and Cr reaches its upper limit of
  // 240. White ends at 16 + 219 = 235.
  const Colour colours[] = {
      {{0, 0, 0}, {16, 128, 128}},   {{255, 255, 255}, {235, 128, 128}},
      {{0, 0, 255}, {63, 102, 240}}, {{0, 255, 0}, {173, 42, 26}},
      {{255, 0, 0}, {32, 240, 118}}, {{128, 128, 128}, {126, 128, 128}},
  };
  for (const auto& colour : colours) {
    // In a flat picture each chroma sample sees one colour, so the match can be exact. A width of
    // 34 is two past a multiple of 32, which leaves a remainder after wide steps.
    const Screen screen(34, 6, 0, [&](int, int) { return colour.bgr; });
    Output output(34, 6);
    convertRgbxToI420(screen.rows(), output.target());
    for (int plane = 0; plane < 3; ++plane)
      for (int y = 0; y < output.planeHeight(plane); ++y)
        for (int x = 0; x < output.planeWidth(plane); ++x)
          ASSERT_EQ(output.sample(plane, x, y), colour.yuv[static_cast<std::size_t>(plane)])
              << colour.bgr[2] << "," << colour.bgr[1] << "," << colour.bgr[0] << " plane "
              << plane;
  }
}

// The first picture of a capture is converted band by band as it is read, each band with only
// its own rows and the one above and below at hand: the result is the whole picture's.
TEST(RgbxToI420Test, BandsWithTheirNeighbouringRowsGiveTheWholePicture) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Screen screen(c.width, c.height, c.padding, c.colour);
    Output whole(c.width, c.height);
    convertRgbxToI420(screen.rows(), whole.target());
    // Band heights are even so that no two bands share a chroma row. With 64, the small pictures
    // fit in a single band.
    for (const int bandRows : {2, 6, 64}) {
      Output banded(c.width, c.height);
      for (int row = 0; row < c.height; row += bandRows) {
        // With 33 rows in bands of 6, the band at row 6 ends at 12 and holds rows 5 to 12, one
        // spare on each side. At the picture's edges the clamps drop the missing neighbour.
        const int end = std::min(row + bandRows, c.height);
        const int first = std::max(row - 1, 0);
        const int last = std::min(end + 1, c.height);
        // A copy of just those rows: a read outside them would show.
        std::vector<std::uint8_t> band(
            screen.bytes.begin() + static_cast<std::ptrdiff_t>(first) * screen.stride,
            screen.bytes.begin() + static_cast<std::ptrdiff_t>(last) * screen.stride);
        // Passing first tells the converter which picture row the buffer begins with; the planes
        // and chroma rows still count from the top of the picture. The band at row 6 fills chroma
        // rows 3 to 5, and rounding up covers an odd last row.
        convertRgbxRows({band.data(), screen.stride, c.width, c.height, first, false},
                        banded.target(), row / 2, (end + 1) / 2);
      }
      EXPECT_EQ(largestDifference(banded, whole), 0) << bandRows << " rows a band";
    }
  }
}

} // namespace
} // namespace tamberlyn
