// What the host reads from a screen-cast stream's metadata blocks (the pointer's place and
// picture, the changed areas), checked against each block's size; how the pointer is drawn over
// a kept picture and taken off again; and where the pointer is said to be.
#include "platform/linux/cursor_drawing.h"
#include "platform/linux/kept_picture.h"
#include "platform/linux/mutter_pointer.h"
#include "platform/linux/pipewire_video_stream.h"

#include <cstring>
#include <gtest/gtest.h>
#include <png.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>
#pragma GCC diagnostic pop

namespace tamberlyn {
namespace {

// A cursor block as a compositor writes it: the cursor, then its bitmap header and pixels.
struct CursorBlock {
  spa_meta_cursor cursor{};
  spa_meta_bitmap bitmap{};
  std::vector<std::uint8_t> pixels;
  // Set to shrink or grow the block against what it says it holds.
  std::optional<std::size_t> size;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out(sizeof cursor + sizeof bitmap + pixels.size());
    std::memcpy(out.data(), &cursor, sizeof cursor);
    std::memcpy(out.data() + sizeof cursor, &bitmap, sizeof bitmap);
    if (!pixels.empty())
      std::memcpy(out.data() + sizeof cursor + sizeof bitmap, pixels.data(), pixels.size());
    if (size)
      out.resize(*size);
    return out;
  }
};

// A 2 × 1 RGBA pointer at (100, 50) with its hot spot at (1, 0): an opaque red pixel and a half
// transparent premultiplied white one.
CursorBlock twoPixels() {
  CursorBlock block;
  block.cursor.id = 1;
  block.cursor.position = {100, 50};
  block.cursor.hotspot = {1, 0};
  block.cursor.bitmap_offset = sizeof(spa_meta_cursor);
  block.bitmap.format = SPA_VIDEO_FORMAT_RGBA;
  block.bitmap.size = {2, 1};
  block.bitmap.stride = 8;
  block.bitmap.offset = sizeof(spa_meta_bitmap);
  block.pixels = {255, 0, 0, 255, 128, 128, 128, 128};
  return block;
}

std::optional<PipeWireCursor> read(const CursorBlock& block) {
  const auto bytes = block.bytes();
  return readCursorMeta(bytes.data(), bytes.size());
}

TEST(ScreenCastCursorMetadata, APictureIsReadAsPremultipliedArgbWithItsPlaceAndHotSpot) {
  const auto cursor = read(twoPixels());
  ASSERT_TRUE(cursor);
  EXPECT_TRUE(cursor->inside);
  EXPECT_EQ(cursor->x, 100);
  EXPECT_EQ(cursor->y, 50);
  EXPECT_TRUE(cursor->newPicture);
  EXPECT_EQ(cursor->width, 2);
  EXPECT_EQ(cursor->height, 1);
  EXPECT_EQ(cursor->hotX, 1);
  EXPECT_EQ(cursor->argb, (std::vector<std::uint32_t>{0xFFFF0000, 0x80808080}));

  // Other byte orders, and a straight-alpha pixel (a channel above its alpha) premultiplied.
  auto bgra = twoPixels();
  bgra.bitmap.format = SPA_VIDEO_FORMAT_BGRA;
  bgra.pixels = {0, 0, 255, 255, 255, 255, 255, 128};
  EXPECT_EQ(read(bgra)->argb, (std::vector<std::uint32_t>{0xFFFF0000, 0x80808080}));
  auto argb = twoPixels();
  argb.bitmap.format = SPA_VIDEO_FORMAT_ARGB;
  argb.pixels = {255, 0, 255, 0, 0, 0, 0, 0};
  EXPECT_EQ(read(argb)->argb, (std::vector<std::uint32_t>{0xFF00FF00, 0}));
}

TEST(ScreenCastCursorMetadata, WhatTheBlockSaysIsCheckedAgainstItsSize) {
  struct Case {
    const char* what;
    CursorBlock block;
    bool valid;
  };
  const auto with = [](auto change) {
    auto block = twoPixels();
    change(block);
    return block;
  };
  const Case cases[] = {
      {"as written", twoPixels(), true},
      {"pixels one byte short",
       with([](CursorBlock& b) { b.size = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 7; }),
       false},
      {"a second row the block does not hold", with([](CursorBlock& b) {
         b.bitmap.size = {2, 2};
       }),
       false},
      {"a stride shorter than a row", with([](CursorBlock& b) { b.bitmap.stride = 4; }), false},
      {"a bitmap past the block", with([](CursorBlock& b) { b.cursor.bitmap_offset = 4096; }),
       false},
      {"a bitmap inside the cursor's own fields",
       with([](CursorBlock& b) { b.cursor.bitmap_offset = 4; }), false},
      {"pixels inside the bitmap's header", with([](CursorBlock& b) { b.bitmap.offset = 4; }),
       false},
      {"wider than any pointer", with([](CursorBlock& b) {
         b.bitmap.size = {maximumCursorSide + 1, 1};
         b.bitmap.stride = (maximumCursorSide + 1) * 4;
         b.pixels.resize(static_cast<std::size_t>(b.bitmap.stride));
       }),
       false},
      {"not 32-bit RGB", with([](CursorBlock& b) { b.bitmap.format = SPA_VIDEO_FORMAT_NV12; }),
       false},
      {"a hot spot off the picture", with([](CursorBlock& b) {
         b.cursor.hotspot = {3, 0};
       }),
       false},
      {"shorter than the cursor's fields",
       with([](CursorBlock& b) { b.size = sizeof(spa_meta_cursor) - 1; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.block).has_value(), c.valid);
  }
}

TEST(ScreenCastCursorMetadata, APointerElsewhereHiddenOrUnchangedIsToldSo) {
  auto away = twoPixels();
  away.cursor.id = 0;
  EXPECT_FALSE(read(away)->inside);

  auto moved = twoPixels();
  moved.cursor.bitmap_offset = 0;
  auto cursor = read(moved);
  EXPECT_TRUE(cursor->inside);
  EXPECT_FALSE(cursor->newPicture);

  auto unchanged = twoPixels();
  unchanged.bitmap.format = SPA_VIDEO_FORMAT_UNKNOWN;
  EXPECT_FALSE(read(unchanged)->newPicture);

  auto hidden = twoPixels();
  hidden.bitmap.size = {0, 0};
  cursor = read(hidden);
  EXPECT_TRUE(cursor->newPicture);
  EXPECT_TRUE(cursor->argb.empty());
}

TEST(ScreenCastDamageMetadata, RegionsAreClippedToThePictureAndEndAtAnEmptyOne) {
  std::vector<spa_meta_region> regions(5);
  regions[0].region = {{10, 20}, {30, 40}};
  regions[1].region = {{-5, 95}, {20, 20}}; // over the left and bottom edges
  regions[2].region = {{200, 0}, {10, 10}}; // wholly outside: left out
  regions[3].region = {{0, 0}, {0, 0}};     // the end
  regions[4].region = {{1, 1}, {1, 1}};     // past the end
  const auto read =
      readDamageMeta(regions.data(), regions.size() * sizeof(spa_meta_region), 160, 100);
  EXPECT_EQ(read, (std::vector<PipeWireRegion>{{10, 20, 30, 40}, {0, 95, 15, 5}}));
  // A block that ends inside an entry reads the whole entries only.
  EXPECT_EQ(readDamageMeta(regions.data(), sizeof(spa_meta_region) + 3, 160, 100).size(), 1u);
  EXPECT_TRUE(readDamageMeta(nullptr, 64, 160, 100).empty());
}

// A 4 × 2 picture with 8 bytes of padding a row, every byte `value`.
std::vector<std::uint8_t> padded(std::uint8_t value) {
  return std::vector<std::uint8_t>(24 * 2, value);
}

TEST(KeptPicture, OnlyWhatTheDamageNamesIsCopiedAndNoDamageMeansNoChange) {
  KeptPicture kept;
  auto first = padded(1);
  PipeWirePicture update{first.data(), 4, 2, 24, PipeWirePicture::Order::bgrx, nullptr, {}};
  // The first picture is copied whole, whatever its damage says, and without the padding.
  update.damage = std::vector<PipeWireRegion>{};
  ASSERT_TRUE(kept.take(update));
  EXPECT_EQ(kept.pixels, std::vector<std::uint8_t>(32, 1));

  auto second = padded(2);
  update.pixels = second.data();
  update.damage = std::vector<PipeWireRegion>{};
  EXPECT_FALSE(kept.take(update)) << "nothing changed, so nothing is copied";
  EXPECT_EQ(kept.pixels, std::vector<std::uint8_t>(32, 1));

  // One pixel of the second row, from (2, 1).
  update.damage = std::vector<PipeWireRegion>{{2, 1, 1, 1}};
  ASSERT_TRUE(kept.take(update));
  auto expected = std::vector<std::uint8_t>(32, 1);
  std::fill_n(expected.begin() + 16 + 8, 4, 2);
  EXPECT_EQ(kept.pixels, expected);

  // Without damage, or in another order, the whole picture.
  update.damage.reset();
  ASSERT_TRUE(kept.take(update));
  EXPECT_EQ(kept.pixels, std::vector<std::uint8_t>(32, 2));
  auto third = padded(3);
  update.pixels = third.data();
  update.order = PipeWirePicture::Order::rgbx;
  update.damage = std::vector<PipeWireRegion>{};
  ASSERT_TRUE(kept.take(update));
  EXPECT_EQ(kept.pixels, std::vector<std::uint8_t>(32, 3));

  // After a picture that went on without being kept, the next is copied whole whatever its
  // damage names; one that says nothing changed is copied too, yet changes nothing on screen.
  auto fourth = padded(4);
  update.pixels = fourth.data();
  update.damage = std::vector<PipeWireRegion>{{0, 0, 1, 1}};
  kept.stale = true;
  ASSERT_TRUE(kept.take(update));
  EXPECT_EQ(kept.pixels, std::vector<std::uint8_t>(32, 4));
  auto fifth = padded(5);
  update.pixels = fifth.data();
  update.damage = std::vector<PipeWireRegion>{};
  kept.stale = true;
  EXPECT_FALSE(kept.take(update));
  EXPECT_EQ(kept.pixels, std::vector<std::uint8_t>(32, 5));
  EXPECT_FALSE(kept.stale);
}

TEST(CursorDrawing, ThePointerIsBlendedClippedAndTakenOffAgain) {
  // A 4 × 3 BGRX picture of one grey.
  std::vector<std::uint8_t> pixels(4 * 3 * 4, 100);
  const auto before = pixels;
  const PixelPlane plane{pixels.data(), 4, 3, 16, false};
  // 2 × 2 pointer hanging over the bottom-right corner: opaque red, half white, clear, blue.
  const std::uint32_t argb[] = {0xFFFF0000, 0x80808080, 0x00000000, 0xFF0000FF};
  const CursorOverlay overlay{3, 2, 2, 2, argb};
  std::vector<std::uint32_t> saved;
  drawCursorOver(plane, overlay, &saved);
  EXPECT_EQ(saved.size(), 1u) << "only the one pixel inside the picture is covered";
  const std::uint8_t* corner = pixels.data() + 2 * 16 + 3 * 4;
  EXPECT_EQ(corner[0], 0);   // blue
  EXPECT_EQ(corner[1], 0);   // green
  EXPECT_EQ(corner[2], 255); // red
  // Everything else is untouched.
  auto others = pixels;
  std::memcpy(others.data() + 2 * 16 + 3 * 4, before.data(), 4);
  EXPECT_EQ(others, before);
  restoreUnderCursor(plane, overlay, saved);
  EXPECT_EQ(pixels, before);

  // Half-covered pixels blend: 128 + 100 × 127 / 255; RGB order swaps red and blue.
  std::vector<std::uint8_t> rgb(4 * 4, 100);
  const std::uint32_t mixed[] = {0x80800000};
  drawCursorOver(PixelPlane{rgb.data(), 2, 2, 8, true}, CursorOverlay{0, 0, 1, 1, mixed});
  EXPECT_EQ(rgb[0], 128 + 100 * 127 / 255);
  EXPECT_EQ(rgb[2], 100 * 127 / 255);
}

// The PNG's pixels, as RGBA.
std::vector<std::uint8_t> decodePng(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
    return {};
  return pixels;
}

TEST(MutterPointer, ThePlaceIsTheNewestToldAndAStreamTakesBackOnlyItsOwn) {
  MutterPointer pointer;
  EXPECT_EQ(pointer.pointerLocation(), std::nullopt);
  EXPECT_EQ(pointer.currentCursor(), std::nullopt);
  pointer.posted({10, 20});
  EXPECT_EQ(pointer.pointerLocation(), (ScreenPoint{10, 20}));

  // A monitor at (1280, 0), 1000 × 500 points, streamed at twice its size.
  const ScreenRect monitor{1280, 0, 1000, 500};
  const auto first = MutterPointer::newStream();
  const auto second = MutterPointer::newStream();
  auto cursor = *readCursorMeta(twoPixels().bytes().data(), twoPixels().bytes().size());
  cursor.hasPicture = true;
  pointer.streamed(first, cursor, monitor, 2000, 1000);
  EXPECT_EQ(pointer.pointerLocation(), (ScreenPoint{1330, 25}));
  const auto image = pointer.currentCursor();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1);
  EXPECT_EQ(image->height, 0.5);
  EXPECT_EQ(image->hotSpotX, 0.5);
  // Straight alpha in the picture: opaque red, and white at half.
  EXPECT_EQ(decodePng(image->png), (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 255, 255, 128}));

  PipeWireCursor away;
  pointer.streamed(second, away, monitor, 2000, 1000);
  EXPECT_EQ(pointer.pointerLocation(), (ScreenPoint{1330, 25})) << "not the second stream's";
  pointer.streamed(first, away, monitor, 2000, 1000);
  EXPECT_EQ(pointer.pointerLocation(), std::nullopt);
  // The host's input counts until a stream says otherwise.
  pointer.posted({5, 6});
  pointer.streamed(first, away, monitor, 2000, 1000);
  EXPECT_EQ(pointer.pointerLocation(), (ScreenPoint{5, 6}));

  // The same picture keeps its serial; a hidden pointer has none.
  cursor.newPicture = false;
  pointer.streamed(first, cursor, monitor, 2000, 1000);
  EXPECT_EQ(pointer.currentCursor()->serial, image->serial);
  PipeWireCursor hidden;
  hidden.inside = true;
  hidden.newPicture = hidden.hasPicture = true;
  pointer.streamed(first, hidden, monitor, 2000, 1000);
  EXPECT_EQ(pointer.currentCursor(), std::nullopt);
}

} // namespace
} // namespace tamberlyn
