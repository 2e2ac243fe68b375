#pragma once
// The enrollment link's QR code for the setup screen, served to QML as "image://qr/<link>"
// with the link percent-encoded.

#include <QByteArray>
#include <QImage>
#include <QQuickImageProvider>

namespace zavel::app {

// A QR code of the bytes, one black or white pixel per module scaled up eight times with no
// smoothing, so every module stays a crisp square. A null image when the bytes do not fit a
// QR code.
QImage qrImage(const QByteArray& bytes);

class QrImageProvider : public QQuickImageProvider {
 public:
  QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  // `id` is the percent-encoded text; `requested` is ignored, the view scales.
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;
};

}  // namespace zavel::app
