#pragma once
// The window's symbols for QML, "image://symbol/<rrggbb>/<symbol name>": the Breeze SVG the
// symbol table names, rendered at the size the view asks for and tinted in one colour, the
// way the system's symbols take the colour of the text around them.

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <filesystem>
#include <string_view>

namespace zavel::app {

// `symbol` rendered at `side` in `colour`; transparent for an unknown name or a missing file.
QImage renderSymbol(std::string_view symbol, const QColor& colour, QSize side,
                    const std::filesystem::path& theme);

class SymbolImageProvider : public QQuickImageProvider {
 public:
  explicit SymbolImageProvider(std::filesystem::path theme)
      : QQuickImageProvider(QQuickImageProvider::Image), theme_(std::move(theme)) {}
  // A transparent image for an unknown name or a file that is missing.
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;

 private:
  std::filesystem::path theme_;
};

}  // namespace zavel::app
