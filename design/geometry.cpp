/*
 * Scales fixed proportions to the given size, with no state or rounding.
 */
#include "design/geometry.h"

#include <algorithm>

namespace tamberlyn::design {

WallpaperGlows wallpaperGlows(double width, double height) {
  const double side = std::max(width, height);
  // The warm glow is smaller: at 1280 × 720 its side is 896 and its radius 492.8, against 704 for
  // the others. Each square is twice its radius, so the fade fits.
  const double warmSide = 0.7 * side;
  WallpaperGlows glows;
  glows.blue = {0.12 * width, 0.08 * height, 1.1 * side, 0.55 * side};
  glows.violet = {0.95 * width, 0.92 * height, 1.1 * side, 0.55 * side};
  glows.warm = {0.85 * width, 0.05 * height, 1.1 * warmSide, 0.55 * warmSide};
  return glows;
}

IconTileGeometry iconTileGeometry(double size) {
  return {0.28 * size, 0.44 * size, 0.07 * size, 0.03 * size};
}

} // namespace tamberlyn::design

namespace tamberlyn::design {

AppIconGeometry appIconGeometry(double size, bool rounded) {
  if (!rounded)
    return {size, 0, 0};
  // For size 100, the tile is 80, the margin 10 and the corner 18.
  const double tile = size - 2 * (0.1 * size);
  return {tile, (size - tile) / 2, 0.225 * tile};
}

} // namespace tamberlyn::design
