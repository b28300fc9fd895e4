// The about box's form, built once in code into the box.
#pragma once

class QFrame;
class QLabel;
class QToolButton;

class Ui_Widget_About
{
public:
    void setupUi(QFrame* box);

    QToolButton* m_pBtnClose = nullptr;
    QLabel* m_pLabIcon = nullptr;
    QLabel* m_pLabVersion = nullptr;
    QLabel* m_pLabelInfo = nullptr;
};
