/*
 * Holds the file list as the scroll area's content, resized with it and without a horizontal bar;
 * setWidget takes ownership.
 */
#include "playlist/RecordPlayList.h"

#include "playlist/RecordFileItems.h"

RecordPlayList::RecordPlayList(QWidget* parent) : QScrollArea(parent)
{
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setWidget(new RecordFileItems(this));
}

RecordFileItems* RecordPlayList::recordFileItem() const
{
    return qobject_cast<RecordFileItems*>(widget());
}
