/*
 * Turns bytes into a QR code image for QML. qrImage encodes the bytes at medium error correction,
 * writes each module as one pixel of a two-colour image, and enlarges that image eight times. The
 * provider percent-decodes the id and passes the UTF-8 bytes of the resulting text to qrImage.
 */
#include "app/qr_image_provider.hpp"

#include <qrencode.h>

#include <QUrl>
#include <memory>

namespace zavel::app {

QImage qrImage(const QByteArray& bytes) {
  constexpr int kScale = 8;
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  // An empty input gives a null image even when encoding succeeded, and a failed encoding gives
  // one too.
  if (!code || bytes.isEmpty()) return {};
  QImage modules(code->width, code->width, QImage::Format_Mono);
  // Colour index 0 is white and 1 is black, so the low bit written below selects the colour
  // directly.
  modules.setColor(0, qRgb(255, 255, 255));
  modules.setColor(1, qRgb(0, 0, 0));
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Bit 0 of each byte is the module's colour; the other bits describe its role.
      modules.setPixel(x, y, code->data[y * code->width + x] & 1);
    }
  }
  // Nearest-neighbour scaling turns a code 25 modules wide into 200 × 200 pixels, with each module
  // as an 8 × 8 block.
  return modules
      .scaled(code->width * kScale, code->width * kScale, Qt::IgnoreAspectRatio,
              Qt::FastTransformation)
      .convertToFormat(QImage::Format_RGB32);
}

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize&) {
  // The requested size is ignored, and `size` reports the image's own size.
  QImage image = qrImage(QUrl::fromPercentEncoding(id.toUtf8()).toUtf8());
  if (size) *size = image.size();
  return image;
}

}  // namespace zavel::app
