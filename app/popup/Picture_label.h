// The pop-up's text label: a press on it asks the pop-up to reveal its file.
#pragma once

#include <QLabel>

class Picture_label : public QLabel
{
    Q_OBJECT
public:
    explicit Picture_label(QWidget* parent = nullptr) : QLabel(parent) {}

signals:
    void openFileReq();

protected:
    // Emits openFileReq() and leaves the press unaccepted so that it travels on
    // to the parent.
    void mousePressEvent(QMouseEvent* event) override;
};
