/*
 * Builds a small pop-up of four picture buttons and turns a click on one of them into a single
 * signal with a number from 1 to 4. The constructor describes the buttons in a local table,
 * creates them in one pass and then names, styles and connects them in a second. From then on a
 * click runs one of four small slots, which emits currentIndexChanged.
 */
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
    // One row per layout: the button, its picture and the slot that reports it.
    struct Choice {
        // Address of the member pointer, so that the first loop can store the new button in the
        // member itself.
        QToolButton** button;
        const char* name;
        const char* picture;
        void (Widget_LayoutMenu::*report)();
    };
    // The slot names count all windows while the signal carries windows per side: the "3x3" row
    // runs layout9Response, which emits 3.
    const Choice choices[] = {
        {&m_pBtn1, "m_pBtn1", "1x1", &Widget_LayoutMenu::layout1Response},
        {&m_pBtn2, "m_pBtn2", "2x2", &Widget_LayoutMenu::layout4Response},
        {&m_pBtn3, "m_pBtn3", "3x3", &Widget_LayoutMenu::layout9Response},
        {&m_pBtn4, "m_pBtn4", "4x4", &Widget_LayoutMenu::layout16Response},
    };
    for (const Choice& choice : choices)
        *choice.button = addButton(choice.name);

    // Qt::Popup makes the frame a top-level window even when it has a parent, and a click outside
    // closes it.
    setWindowFlags(Qt::Popup);

    for (const Choice& choice : choices) {
        QToolButton* button = *choice.button;
        // The style sheet addresses the buttons by this name.
        button->setObjectName("LayoutButton");
        button->setStyleSheet(QString("background-image:url(:/icons/gray1/%1.png)").arg(choice.picture));
        connect(button, &QToolButton::clicked, this, choice.report);
    }
}

// Buttons line up from left to right in call order. The name set here lasts until the
// constructor's second loop replaces it.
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
