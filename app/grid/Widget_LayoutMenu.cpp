#include "grid/Widget_LayoutMenu.h"

#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

Widget_LayoutMenu::Widget_LayoutMenu(QWidget* parent) : QFrame(parent)
{
    setObjectName("Widget_LayoutMenu");
    setWindowTitle("Frame");
    setFixedSize(250, 60);
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Raised);

    m_verticalLayout = new QVBoxLayout(this);
    m_verticalLayout->setObjectName("verticalLayout");
    m_horizontalLayout = new QHBoxLayout();
    m_horizontalLayout->setObjectName("horizontalLayout");
    m_verticalLayout->addLayout(m_horizontalLayout);
    m_pBtn1 = addButton("m_pBtn1");
    m_pBtn2 = addButton("m_pBtn2");
    m_pBtn3 = addButton("m_pBtn3");
    m_pBtn4 = addButton("m_pBtn4");

    setWindowFlags(Qt::Popup);

    // The style sheet addresses the buttons by this name.
    for (QToolButton* button : {m_pBtn1, m_pBtn2, m_pBtn3, m_pBtn4})
        button->setObjectName("LayoutButton");
    m_pBtn1->setStyleSheet("background-image:url(:/icons/gray1/1x1.png)");
    m_pBtn2->setStyleSheet("background-image:url(:/icons/gray1/2x2.png)");
    m_pBtn3->setStyleSheet("background-image:url(:/icons/gray1/3x3.png)");
    m_pBtn4->setStyleSheet("background-image:url(:/icons/gray1/4x4.png)");

    connect(m_pBtn1, &QToolButton::clicked, this, &Widget_LayoutMenu::layout1Response);
    connect(m_pBtn2, &QToolButton::clicked, this, &Widget_LayoutMenu::layout4Response);
    connect(m_pBtn3, &QToolButton::clicked, this, &Widget_LayoutMenu::layout9Response);
    connect(m_pBtn4, &QToolButton::clicked, this, &Widget_LayoutMenu::layout16Response);
}

QToolButton* Widget_LayoutMenu::addButton(const char* name)
{
    auto* button = new QToolButton(this);
    button->setObjectName(name);
    button->setFixedSize(17, 17);
    button->setText(QString());
    m_horizontalLayout->addWidget(button);
    return button;
}

void Widget_LayoutMenu::layout1Response()
{
    emit currentIndexChanged(1);
}

void Widget_LayoutMenu::layout4Response()
{
    emit currentIndexChanged(2);
}

void Widget_LayoutMenu::layout9Response()
{
    emit currentIndexChanged(3);
}

void Widget_LayoutMenu::layout16Response()
{
    emit currentIndexChanged(4);
}
