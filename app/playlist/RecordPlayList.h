// The scroll area at the left of the main window whose content is the file list.
#pragma once

#include <QScrollArea>

class RecordFileItems;

class RecordPlayList : public QScrollArea
{
    Q_OBJECT
public:
    explicit RecordPlayList(QWidget* parent = nullptr);

    RecordFileItems* recordFileItem() const;
};
