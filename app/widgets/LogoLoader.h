// Reads and decodes the title bar's logo on the title bar's loader thread. It hands
// over a QImage, which may be made off the main thread; the pixmap is made by the
// receiver on the main thread.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>

class LogoLoader : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    // Loads the file (an empty image when it is missing or unreadable) and sends it.
    void load(const QString& path);

signals:
    void loaded(const QImage& image);
};
