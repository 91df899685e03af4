/*
 * Turns the X server's current cursor into a PNG with its size and hotspot. `create` makes sure
 * that XFixes is there, and `currentCursor` then fetches the image, encoding it through
 * `encodeCursorPng` only when its serial differs from the cached one.
 */
#include "platform/linux/x11_cursor_source.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <png.h>

namespace tamberlyn {

std::optional<Bytes> encodeCursorPng(std::uint32_t width, std::uint32_t height,
                                     std::span<const unsigned long> pixels) {
  // Cursors are small; the bound keeps a corrupt size from asking for gigabytes.
  constexpr std::uint32_t maxSide = 1024;
  if (width == 0 || height == 0 || width > maxSide || height > maxSide)
    return std::nullopt;
  // The loop and libpng both rely on exactly one pixel for each position of the image.
  if (pixels.size() != std::size_t{width} * height)
    return std::nullopt;

  Bytes rgba(pixels.size() * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // XFixes stores each 32-bit ARGB pixel in an unsigned long, so on 64-bit systems the upper
    // half is masked off.
    const auto argb = static_cast<std::uint32_t>(pixels[i] & 0xffffffffUL);
    const std::uint32_t alpha = argb >> 24;
    std::uint32_t channel[3] = {(argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff};
    // With alpha 128, a stored 64 becomes (64 * 255 + 64) / 128 = 128. The cap at 255 covers a
    // channel larger than its alpha, which would otherwise overflow the byte.
    for (auto& value : channel) {
      // Undo the premultiplication, rounding to nearest; a transparent pixel has no colour.
      value = alpha == 0 ? 0 : std::min<std::uint32_t>(255, (value * 255 + alpha / 2) / alpha);
    }
    rgba[i * 4 + 0] = static_cast<std::uint8_t>(channel[0]);
    rgba[i * 4 + 1] = static_cast<std::uint8_t>(channel[1]);
    rgba[i * 4 + 2] = static_cast<std::uint8_t>(channel[2]);
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(alpha);
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // The first call has no buffer and only reports the size needed; the second writes and sets
  // `size` to the bytes used. A row stride of 0 means tightly packed rows.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  Bytes png(size);
  const bool written =
      png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  if (!written)
    return std::nullopt;
  png.resize(size);
  return png;
}

std::unique_ptr<XFixesCursorSource>
XFixesCursorSource::create(std::shared_ptr<X11Connection> connection) {
  if (!connection)
    return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  if (!XFixesQueryExtension(connection->display(), &eventBase, &errorBase))
    return nullptr;
  int major = 0;
  int minor = 0;
  // The version has to be negotiated before the cursor image is requested.
  XFixesQueryVersion(connection->display(), &major, &minor);
  return std::unique_ptr<XFixesCursorSource>(new XFixesCursorSource(std::move(connection)));
}

std::optional<CursorImage> XFixesCursorSource::currentCursor() {
  XFixesCursorImage* image = XFixesGetCursorImage(connection_->display());
  if (image == nullptr)
    return std::nullopt;
  std::optional<CursorImage> result;
  // An unchanged serial means the same cursor, so the PNG is reused. A failed encoding returns
  // nothing and leaves the earlier cache entry in place.
  if (cached_ && cached_->serial == image->cursor_serial) {
    result = cached_;
  } else {
    auto png = encodeCursorPng(image->width, image->height,
                               {image->pixels, std::size_t{image->width} * image->height});
    if (png) {
      result = CursorImage{std::move(*png),
                           static_cast<double>(image->width),
                           static_cast<double>(image->height),
                           static_cast<double>(image->xhot),
                           static_cast<double>(image->yhot),
                           image->cursor_serial};
      cached_ = result;
    }
  }
  // The pixels lie in the same allocation as the image, so this one call frees both, and they must
  // not be used after it.
  XFree(image);
  return result;
}

} // namespace tamberlyn
