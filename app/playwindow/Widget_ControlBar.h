// The bar of play controls the grid keeps under its windows in full screen: elapsed
// time, time slider and total time above the play buttons, the sound button and the
// volume slider. It has no signals of its own; the main window connects its widgets.
#pragma once

#include <QFrame>

class QHBoxLayout;
class QLabel;
class QToolButton;
class QVBoxLayout;
class Slider;

class Widget_ControlBar : public QFrame
{
    Q_OBJECT
public:
    explicit Widget_ControlBar(QWidget* parent = nullptr);

    QToolButton* m_pBtnCBPlay = nullptr;
    QToolButton* m_pBtnCBStop = nullptr;
    QToolButton* m_pBtnCBFast = nullptr;
    QToolButton* m_pBtnCBSlow = nullptr;
    QToolButton* m_pBtnCBSingleBack = nullptr;
    QToolButton* m_pBtnCBSingleFoward = nullptr;
    QToolButton* m_pBtnCBSound = nullptr;
    Slider* m_pSlCBTime = nullptr;
    Slider* m_pSlCBSound = nullptr;
    QLabel* m_pLabCBStatus = nullptr;
    QLabel* label = nullptr;
    QLabel* label_2 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildForm();
    void applyLook();

    QVBoxLayout* m_verticalLayout = nullptr;
    QHBoxLayout* m_timeRow = nullptr;
    QHBoxLayout* m_buttonRow = nullptr;
};
