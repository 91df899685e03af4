/*
 * Turns the design's colour tokens into Qt colours for one scheme, as a QPalette and as the fields
 * of `TambColors`. Both go through the `color` helper, which resolves a token for the scheme and
 * converts the result with `toQColor`, so they agree on the tokens they share. The palette also
 * mixes further shades between surface and ink.
 */
#include "design/qt/tamb_colors.h"

namespace tamberlyn::design {

QColor toQColor(Rgba value) {
  QColor color(value.red(), value.green(), value.blue());
  // The three-argument constructor leaves the colour opaque, so the opacity has to be set
  // afterwards.
  color.setAlphaF(static_cast<float>(value.opacity));
  return color;
}

namespace {
QColor color(const ColorToken& token, ColorScheme scheme) {
  return toQColor(resolve(token, scheme));
}
} // namespace

QPalette schemePalette(ColorScheme scheme) {
  const QColor ink = color(TambPalette::ink, scheme);
  const QColor secondary = color(TambPalette::inkSecondary, scheme);
  const QColor tertiary = color(TambPalette::inkTertiary, scheme);
  const QColor surface = color(TambPalette::surface, scheme);
  const QColor accent = color(TambPalette::accent, scheme);
  const bool dark = scheme == ColorScheme::dark;
  // Opaque steps from the surface toward the ink, for fields, buttons and edges.
  const auto toward = [&](double amount) {
    // Each channel moves linearly: with surface 0.1 and ink 0.9, an amount of 0.25 gives 0.1 + 0.8
    // * 0.25 = 0.3. Zero gives the surface and one the ink. No alpha is passed, so the result is
    // opaque even if either end is translucent.
    return QColor::fromRgbF(surface.redF() + (ink.redF() - surface.redF()) * amount,
                            surface.greenF() + (ink.greenF() - surface.greenF()) * amount,
                            surface.blueF() + (ink.blueF() - surface.blueF()) * amount);
  };
  QPalette palette;
  // Both groups get the same colours, so these roles look the same when a window loses focus.
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Window, surface);
    palette.setColor(group, QPalette::WindowText, ink);
    palette.setColor(group, QPalette::Base, dark ? toward(0.06) : QColor(Qt::white));
    palette.setColor(group, QPalette::AlternateBase, toward(dark ? 0.10 : 0.04));
    palette.setColor(group, QPalette::Text, ink);
    palette.setColor(group, QPalette::PlaceholderText, tertiary);
    palette.setColor(group, QPalette::Button, toward(dark ? 0.12 : 0.06));
    palette.setColor(group, QPalette::ButtonText, ink);
    palette.setColor(group, QPalette::BrightText, Qt::white);
    palette.setColor(group, QPalette::Highlight, accent);
    palette.setColor(group, QPalette::HighlightedText, Qt::white);
    palette.setColor(group, QPalette::ToolTipBase, surface);
    palette.setColor(group, QPalette::ToolTipText, ink);
    palette.setColor(group, QPalette::Link, color(TambPalette::info, scheme));
    palette.setColor(group, QPalette::LinkVisited, color(TambPalette::info, scheme));
    // In the dark scheme Light lies further toward the ink than Midlight, 0.20 against 0.16; in
    // the light scheme it is the surface itself and Midlight lies 0.08 away.
    palette.setColor(group, QPalette::Light, toward(dark ? 0.20 : 0.0));
    palette.setColor(group, QPalette::Midlight, toward(dark ? 0.16 : 0.08));
    palette.setColor(group, QPalette::Mid, toward(0.25));
    palette.setColor(group, QPalette::Dark, toward(0.40));
    palette.setColor(group, QPalette::Shadow, toward(0.60));
  }
  // Roles not set for Disabled, Link among them, stay as the default-constructed palette has them.
  palette.setColor(QPalette::Disabled, QPalette::Window, surface);
  palette.setColor(QPalette::Disabled, QPalette::Base, surface);
  palette.setColor(QPalette::Disabled, QPalette::Button, toward(dark ? 0.08 : 0.04));
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, tertiary);
  // A selection in a disabled control gives up the accent for the secondary ink.
  palette.setColor(QPalette::Disabled, QPalette::Highlight, secondary);
  palette.setColor(QPalette::Disabled, QPalette::HighlightedText, surface);
  return palette;
}

TambColors::TambColors(ColorScheme scheme, QObject* parent)
    : QObject(parent), dark_(scheme == ColorScheme::dark) {
  // Resolved from the same `scheme` that sets `dark_`, so the flag and the colours agree.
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
  // Unlike the palette's mixed steps, the fills keep the opacity their tokens resolve to, which
  // `toQColor` carries into the alpha.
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
