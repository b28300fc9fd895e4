// The start page shown in place of the play-window grid while no file is open.
// It takes one recording dropped on it (a file from the file manager, or a row
// dragged out of the file list) and hands its path to the main window.
#pragma once

#include <QString>
#include <QWidget>

class Widget_Welcome : public QWidget
{
    Q_OBJECT
public:
    explicit Widget_Welcome(QWidget* parent = nullptr);

signals:
    void DropFileToWelcome(QString file);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};
