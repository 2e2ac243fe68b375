/*
 * Draws named symbols as images for QML. requestImage splits an id of the form "<rrggbb>/<name>"
 * and settles on a size. renderSymbol then looks the name up in the symbol table, renders the SVG
 * onto a transparent canvas and, for tinted art, recolours every drawn pixel.
 */
#include "app/symbol_image_provider.hpp"

#include <QColor>
#include <QPainter>
#include <QSvgRenderer>

#include "app/symbols.hpp"

namespace zavel::app {

QImage renderSymbol(std::string_view symbol, const QColor& colour, QSize side,
                    const std::filesystem::path& theme) {
  QImage image(side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const auto art = symbolArt(symbol, theme);
  // An invalid colour or an unknown name returns the blank canvas instead of failing.
  if (!colour.isValid() || !art) return image;
  QSvgRenderer renderer(QString::fromStdString(art->file.string()));
  if (!renderer.isValid()) return image;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.setAspectRatioMode(Qt::KeepAspectRatio);
  renderer.render(&painter);
  if (art->tinted) {
    // Keep the icon's shape, take the colour: Breeze's own colours follow its palette.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
  }
  painter.end();
  return image;
}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requested) {
  constexpr int kDefaultSide = 64;
  // A missing or empty requested size falls back to 64 × 64.
  const QSize side =
      requested.isValid() && !requested.isEmpty() ? requested : QSize(kDefaultSide, kDefaultSide);
  if (size) *size = side;
  const qsizetype slash = id.indexOf('/');
  // With no slash there is no colour. An invalid QColor yields a transparent image.
  if (slash < 0) return renderSymbol({}, QColor(), side, theme_);
  // For "ff0000/eye", the colour becomes "#ff0000" and the name "eye".
  return renderSymbol(id.mid(slash + 1).toStdString(), QColor(QStringLiteral("#") + id.left(slash)),
                      side, theme_);
}

}  // namespace zavel::app
