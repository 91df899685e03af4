#pragma once
// Geometry of the surfaces and tiles as pure functions of their size, so the numbers are tested
// without drawing anything.
#include <array>

namespace tamberlyn::design {

// One of the wallpaper's glows: a radial fade centred at (centreX, centreY), reaching zero at
// `endRadius`, drawn in a square of side `square` around the centre.
struct Glow {
  double centreX = 0;
  double centreY = 0;
  double square = 0;
  double endRadius = 0;
};

struct WallpaperGlows {
  Glow blue;
  Glow violet;
  Glow warm;
};

// The glows for a container of `width` × `height`: each grows with the larger side.
WallpaperGlows wallpaperGlows(double width, double height);

struct IconTileGeometry {
  double cornerRadius = 0;
  double glyphSize = 0;
  double shadowRadius = 0;
  double shadowOffsetY = 0;
};

IconTileGeometry iconTileGeometry(double size);

} // namespace tamberlyn::design

namespace tamberlyn::design {

// The application icon's tile inside its size × size frame: rounded, a tenth of the size as
// margin on every side and a corner of 0.225 of the tile; square, the whole frame.
struct AppIconGeometry {
  double tile = 0;
  double margin = 0;
  double cornerRadius = 0;
};

AppIconGeometry appIconGeometry(double size, bool rounded);

} // namespace tamberlyn::design
