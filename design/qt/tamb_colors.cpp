#include "design/qt/tamb_colors.h"

namespace tamberlyn::design {

QColor toQColor(Rgba value) {
  QColor color(value.red(), value.green(), value.blue());
  color.setAlphaF(static_cast<float>(value.opacity));
  return color;
}

namespace {
QColor color(const ColorToken& token, ColorScheme scheme) {
  return toQColor(resolve(token, scheme));
}
} // namespace

TambColors::TambColors(ColorScheme scheme, QObject* parent)
    : QObject(parent), dark_(scheme == ColorScheme::dark) {
  ink_ = color(TambPalette::ink, scheme);
  inkSecondary_ = color(TambPalette::inkSecondary, scheme);
  inkTertiary_ = color(TambPalette::inkTertiary, scheme);
  inkInverse_ = color(TambPalette::inkInverse, scheme);
  info_ = color(TambPalette::info, scheme);
  accent_ = color(TambPalette::accent, scheme);
  good_ = color(TambPalette::good, scheme);
  attention_ = color(TambPalette::attention, scheme);
  bad_ = color(TambPalette::bad, scheme);
  goodText_ = color(TambPalette::goodText, scheme);
  attentionText_ = color(TambPalette::attentionText, scheme);
  badText_ = color(TambPalette::badText, scheme);
  glow_ = color(TambPalette::glow, scheme);
  glowIndigo_ = color(TambPalette::glowIndigo, scheme);
  glowViolet_ = color(TambPalette::glowViolet, scheme);
  night_ = color(TambPalette::night, scheme);
  surface_ = color(TambPalette::surface, scheme);
  attentionStatus_ = color(TambPalette::attentionStatus, scheme);
  fillGlass_ = color(TambFill::glass, scheme);
  fillGlassStrong_ = color(TambFill::glassStrong, scheme);
  fillGlassEdge_ = color(TambFill::glassEdge, scheme);
  fillWell_ = color(TambFill::well, scheme);
  fillHairline_ = color(TambFill::hairline, scheme);
  fillDashed_ = color(TambFill::dashed, scheme);
  fillEmphasis_ = color(TambFill::emphasis, scheme);
  fillShadow_ = color(TambFill::shadow, scheme);
  fillGlassShade_ = color(TambFill::glassShade, scheme);
  fillAttention_ = color(TambFill::attention, scheme);
  fillInfo_ = color(TambFill::info, scheme);
  fillGood_ = color(TambFill::good, scheme);
  fillBad_ = color(TambFill::bad, scheme);
}

} // namespace tamberlyn::design
