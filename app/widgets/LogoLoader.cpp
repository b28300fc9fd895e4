/*
 * Decodes the picture in the thread that runs load, then emits it.
 */
#include "widgets/LogoLoader.h"

void LogoLoader::load(const QString& path)
{
    emit loaded(QImage(path));
}
