/*
 * QLabel handles the press first and may accept it, so ignore() has to come last.
 */
#include "popup/Picture_label.h"

#include <QMouseEvent>

void Picture_label::mousePressEvent(QMouseEvent* event)
{
    QLabel::mousePressEvent(event);
    emit openFileReq();
    event->ignore();
}
