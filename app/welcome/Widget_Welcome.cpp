/*
 * Turns a drop into a path signal: drag entry accepts whatever is offered, and dropEvent then
 * picks out one path, checks it against the current settings and emits it.
 */
#include "welcome/Widget_Welcome.h"

#include "playlist/AcceptedExtensions.h"
#include "settings/ZKAppSettings.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

Widget_Welcome::Widget_Welcome(QWidget* parent) : QWidget(parent)
{
    setAcceptDrops(true);
}

void Widget_Welcome::dragEnterEvent(QDragEnterEvent* event)
{
    event->acceptProposedAction();
}

void Widget_Welcome::dropEvent(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    QString path;
    if (data->hasUrls()) {
        // Only the first URL counts; toLocalFile gives an empty path for one that is not a local
        // file, which ends the drop below.
        const QList<QUrl> urls = data->urls();
        if (!urls.isEmpty())
            path = urls.first().toLocalFile();
    } else {
        // A row dragged out of the file list carries its path as text.
        path = data->text();
    }
    if (path.isEmpty())
        return;
    if (!IsAcceptedDropPath(path, *ZKAppSettings::instance()))
        return;
    emit DropFileToWelcome(path);
}
