// The small pop-up with the four layouts (1, 4, 9 and 16 windows) as picture
// buttons; it reports the chosen one as windows per side (1 to 4).
#pragma once

#include <QFrame>

class QHBoxLayout;
class QToolButton;
class QVBoxLayout;

class Widget_LayoutMenu : public QFrame
{
    Q_OBJECT
public:
    explicit Widget_LayoutMenu(QWidget* parent = nullptr);

    QToolButton* m_pBtn1 = nullptr;
    QToolButton* m_pBtn2 = nullptr;
    QToolButton* m_pBtn3 = nullptr;
    QToolButton* m_pBtn4 = nullptr;

signals:
    void currentIndexChanged(int index);

public slots:
    void layout1Response();
    void layout4Response();
    void layout9Response();
    void layout16Response();

private:
    QToolButton* addButton(const char* name);

    QVBoxLayout* m_verticalLayout = nullptr;
    QHBoxLayout* m_horizontalLayout = nullptr;
};
