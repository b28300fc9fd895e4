/*
 * Builds the about box's fixed 400 by 300 form as one column: close button at the right, then
 * icon, version and information text. The widgets are children of the box, which therefore deletes
 * them; the class only keeps pointers for the caller to fill in. setupUi has to run before those
 * pointers are used.
 */
#include "widgets/Ui_Widget_About.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// A row holding the widget between two stretches.
QHBoxLayout* CentredRow(QWidget* widget)
{
    // Made without a parent; addLayout in setupUi hands the row to the column.
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(widget);
    row->addStretch();
    return row;
}

} // namespace

void Ui_Widget_About::setupUi(QFrame* box)
{
    box->setObjectName("AboutWidget");
    box->setFixedSize(400, 300);
    box->setFrameShape(QFrame::StyledPanel);
    box->setFrameShadow(QFrame::Raised);

    auto* column = new QVBoxLayout(box);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 10);

    m_pBtnClose = new QToolButton(box);
    m_pBtnClose->setObjectName("m_pBtnClose");
    m_pBtnClose->setFixedSize(26, 26);
    auto* closeRow = new QHBoxLayout;
    closeRow->addStretch();
    closeRow->addWidget(m_pBtnClose);
    column->addLayout(closeRow);
    // Button 26, icon 48, version 20, text at least 60 and bottom margin 10 take 164 of the 300
    // pixels, leaving at most 136 for the three expanding spacers.
    column->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));

    m_pLabIcon = new QLabel(box);
    m_pLabIcon->setObjectName("m_pLabIcon");
    m_pLabIcon->setFixedSize(48, 48);
    m_pLabIcon->setAlignment(Qt::AlignCenter);
    column->addLayout(CentredRow(m_pLabIcon));
    column->addItem(new QSpacerItem(20, 15, QSizePolicy::Minimum, QSizePolicy::Expanding));

    m_pLabVersion = new QLabel(box);
    m_pLabVersion->setObjectName("m_pLabVersion");
    m_pLabVersion->setFixedSize(150, 20);
    m_pLabVersion->setAlignment(Qt::AlignCenter);
    column->addLayout(CentredRow(m_pLabVersion));
    column->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    m_pLabelInfo = new QLabel(box);
    m_pLabelInfo->setObjectName("m_pLabelInfo");
    m_pLabelInfo->setMinimumHeight(60);
    m_pLabelInfo->setLayoutDirection(Qt::LeftToRight);
    m_pLabelInfo->setAlignment(Qt::AlignCenter);
    column->addWidget(m_pLabelInfo);
}
