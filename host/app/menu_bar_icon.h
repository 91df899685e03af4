#pragma once
// The tray's icon. Trays take no template images and their bar's colour is unknown (GNOME's is
// dark in both schemes), so the mark is drawn in white on a rounded ground of the night colour,
// which reads on light and dark bars alike.
#include <QIcon>
#include <QImage>

namespace tamberlyn {

// The icon at `pixels` square; a null image when drawing fails.
QImage menuBarIconImage(int pixels);
// Sizes 16 to 64 px, made once per process; the "moon" symbol when the mark could not be drawn.
QIcon menuBarIcon();
// The accessible name of the tray's icon.
inline constexpr const char* menuBarIconName = "Tamberlyn";

} // namespace tamberlyn
