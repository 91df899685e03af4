/*
 * Carries one colour scheme's tokens into Qt types, as constant properties that QML can bind to.
 * An object stays with the scheme it was built for: it has no setters and no change signals, so a
 * scheme switch means handing QML the other object, as `TambTheme::current` does. Two free
 * functions serve code without such an object: one converts a single token colour, the other
 * builds a whole QPalette.
 */
#pragma once
// One scheme's resolved colours for QML: `TambPalette` tokens by their names, `TambFill` tokens
// prefixed "fill" (fillGlass, fillWell...). Made from the constexpr table, never typed twice.
#include "design/tokens.h"

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QtQml/qqmlregistration.h>

namespace tamberlyn::design {

// The token form is a base colour with its opacity. A caller that holds only a base colour passes
// 1.0 with it for an opaque result, as the tint functions of `TambTheme` do.
QColor toQColor(Rgba value);
// The scheme's tokens as Qt's palette, for what draws with the palette instead of our tokens:
// the stock file dialog, text selections, anything a Qt style draws by itself.
QPalette schemePalette(ColorScheme scheme);

// CONSTANT tells QML to read a property once and not watch it, so no value may change after
// construction. QML can name this type and read its properties but cannot create one. A new token
// needs a Q_PROPERTY, a getter and a field here, and its value set by the constructor.
class TambColors : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("TambTheme makes the two schemes' colours")
  Q_PROPERTY(bool dark READ dark CONSTANT)
  Q_PROPERTY(QColor ink READ ink CONSTANT)
  Q_PROPERTY(QColor inkSecondary READ inkSecondary CONSTANT)
  Q_PROPERTY(QColor inkTertiary READ inkTertiary CONSTANT)
  Q_PROPERTY(QColor inkInverse READ inkInverse CONSTANT)
  Q_PROPERTY(QColor info READ info CONSTANT)
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor good READ good CONSTANT)
  Q_PROPERTY(QColor attention READ attention CONSTANT)
  Q_PROPERTY(QColor bad READ bad CONSTANT)
  Q_PROPERTY(QColor goodText READ goodText CONSTANT)
  Q_PROPERTY(QColor attentionText READ attentionText CONSTANT)
  Q_PROPERTY(QColor badText READ badText CONSTANT)
  Q_PROPERTY(QColor glow READ glow CONSTANT)
  Q_PROPERTY(QColor glowIndigo READ glowIndigo CONSTANT)
  Q_PROPERTY(QColor glowViolet READ glowViolet CONSTANT)
  Q_PROPERTY(QColor night READ night CONSTANT)
  Q_PROPERTY(QColor surface READ surface CONSTANT)
  Q_PROPERTY(QColor attentionStatus READ attentionStatus CONSTANT)
  Q_PROPERTY(QColor fillGlass READ fillGlass CONSTANT)
  Q_PROPERTY(QColor fillGlassStrong READ fillGlassStrong CONSTANT)
  Q_PROPERTY(QColor fillGlassEdge READ fillGlassEdge CONSTANT)
  Q_PROPERTY(QColor fillWell READ fillWell CONSTANT)
  Q_PROPERTY(QColor fillHairline READ fillHairline CONSTANT)
  Q_PROPERTY(QColor fillDashed READ fillDashed CONSTANT)
  Q_PROPERTY(QColor fillEmphasis READ fillEmphasis CONSTANT)
  Q_PROPERTY(QColor fillShadow READ fillShadow CONSTANT)
  Q_PROPERTY(QColor fillGlassShade READ fillGlassShade CONSTANT)
  Q_PROPERTY(QColor fillAttention READ fillAttention CONSTANT)
  Q_PROPERTY(QColor fillInfo READ fillInfo CONSTANT)
  Q_PROPERTY(QColor fillGood READ fillGood CONSTANT)
  Q_PROPERTY(QColor fillBad READ fillBad CONSTANT)

public:
  // The scheme is chosen here once. The parent owns the object through Qt's object tree; it has no
  // default, so each caller must decide who deletes the colours.
  TambColors(ColorScheme scheme, QObject* parent);
  // Fixed for the object's life, unlike `TambTheme::dark()`, which asks the appearance controller
  // at each call.
  bool dark() const { return dark_; }
  QColor ink() const { return ink_; }
  QColor inkSecondary() const { return inkSecondary_; }
  QColor inkTertiary() const { return inkTertiary_; }
  QColor inkInverse() const { return inkInverse_; }
  QColor info() const { return info_; }
  QColor accent() const { return accent_; }
  QColor good() const { return good_; }
  QColor attention() const { return attention_; }
  QColor bad() const { return bad_; }
  QColor goodText() const { return goodText_; }
  QColor attentionText() const { return attentionText_; }
  QColor badText() const { return badText_; }
  QColor glow() const { return glow_; }
  QColor glowIndigo() const { return glowIndigo_; }
  QColor glowViolet() const { return glowViolet_; }
  QColor night() const { return night_; }
  QColor surface() const { return surface_; }
  QColor attentionStatus() const { return attentionStatus_; }
  // Info, good, attention and bad exist both as plain tokens and as fills, so the prefix is what
  // keeps `info` and `fillInfo` apart.
  QColor fillGlass() const { return fillGlass_; }
  QColor fillGlassStrong() const { return fillGlassStrong_; }
  QColor fillGlassEdge() const { return fillGlassEdge_; }
  QColor fillWell() const { return fillWell_; }
  QColor fillHairline() const { return fillHairline_; }
  QColor fillDashed() const { return fillDashed_; }
  QColor fillEmphasis() const { return fillEmphasis_; }
  QColor fillShadow() const { return fillShadow_; }
  QColor fillGlassShade() const { return fillGlassShade_; }
  QColor fillAttention() const { return fillAttention_; }
  QColor fillInfo() const { return fillInfo_; }
  QColor fillGood() const { return fillGood_; }
  QColor fillBad() const { return fillBad_; }

private:
  bool dark_ = false;
  // A default-built QColor is invalid and reads as black, not as transparent. The compiler does
  // not report a field that the constructor leaves out.
  QColor ink_;
  QColor inkSecondary_;
  QColor inkTertiary_;
  QColor inkInverse_;
  QColor info_;
  QColor accent_;
  QColor good_;
  QColor attention_;
  QColor bad_;
  QColor goodText_;
  QColor attentionText_;
  QColor badText_;
  QColor glow_;
  QColor glowIndigo_;
  QColor glowViolet_;
  QColor night_;
  QColor surface_;
  QColor attentionStatus_;
  QColor fillGlass_;
  QColor fillGlassStrong_;
  QColor fillGlassEdge_;
  QColor fillWell_;
  QColor fillHairline_;
  QColor fillDashed_;
  QColor fillEmphasis_;
  QColor fillShadow_;
  QColor fillGlassShade_;
  QColor fillAttention_;
  QColor fillInfo_;
  QColor fillGood_;
  QColor fillBad_;
};

} // namespace tamberlyn::design
