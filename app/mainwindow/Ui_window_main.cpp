/*
 * Builds the widgets and layouts of the main window in code and leaves pointers to them in the
 * members of Ui_window_main. setupUi works from top to bottom: the title bar, a row with the list
 * header and the tools, then a row with the file list at the left and the pages, time bar and
 * control bar at the right. Small helpers in the unnamed namespace give buttons, labels and
 * spacers their common settings. The form holds no behaviour: window_main sets the texts, icons,
 * ranges and connections afterwards, so setupUi has to run before those steps.
 */
#include "mainwindow/Ui_window_main.h"

#include "playlist/RecordFileItems.h"
#include "playlist/RecordPlayList.h"
#include "playwindow/Slider.h"
#include "welcome/Widget_Welcome.h"
#include "widgets/CustomWidget.h"
#include "widgets/Widget_TitleBar.h"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Qt's own upper limit for a widget's size (QWIDGETSIZE_MAX); used as a maximum width it means
// that there is no limit.
constexpr int kQtMax = 16777215;
constexpr int kSmallButton = 26;

// The fixed size keeps the layouts from stretching the button. A call without sizes gives 26 by
// 26.
QToolButton* ToolButton(QWidget* parent, const char* name, int w = kSmallButton, int h = kSmallButton)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFixedSize(w, h);
    return button;
}

// The default text is a placeholder: window_main replaces or clears it in Init and setUiText for
// the labels made with it.
QLabel* Label(QWidget* parent, const char* name, const QString& text = QStringLiteral("TextLabel"))
{
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setText(text);
    return l;
}

// Returns a new item on each call because the layout that receives it becomes its owner; one item
// must not be added to two layouts.
QSpacerItem* Stretch()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

// Without this a layout takes its spacing and margins from the widget style, which would show as
// gaps between the parts.
void NoGaps(QLayout* layout)
{
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
}

} // namespace

// The widgets get the window, or a widget inside it, as parent, so Qt deletes them with the window
// and not with this object.
void Ui_window_main::setupUi(QFrame* window)
{
    window->resize(959, 581);
    // The minimum equals the starting size, so the user can enlarge the window but not make it
    // smaller than it opens.
    window->setMinimumSize(959, 581);
    window->setFrameShape(QFrame::StyledPanel);
    window->setFrameShadow(QFrame::Raised);
    window->setWindowTitle(QStringLiteral("Frame"));

    // Giving the window to the constructor installs this layout on it. The nested layouts are made
    // without a parent and get one from addLayout.
    verticalLayout_4 = new QVBoxLayout(window);
    NoGaps(verticalLayout_4);
    verticalLayout_3 = new QVBoxLayout;
    verticalLayout_3->setSpacing(0);
    verticalLayout_4->addLayout(verticalLayout_3);

    // First row: the title bar.
    m_pTitleBar = new Widget_TitleBar(window);
    m_pTitleBar->setObjectName(QStringLiteral("m_pTitleBar"));
    m_pTitleBar->setMinimumSize(914, 30);
    // Minimum and maximum height are both 30, so the bar grows in width only.
    // window_main::setUiText raises both for one edition.
    m_pTitleBar->setMaximumSize(kQtMax, 30);
    m_pTitleBar->setFrameShape(QFrame::StyledPanel);
    m_pTitleBar->setFrameShadow(QFrame::Raised);
    verticalLayout_3->addWidget(m_pTitleBar);

    // Second row: the list's header at the left, the playing file and tools at the right.
    horizontalLayout_5 = new QHBoxLayout;
    horizontalLayout_5->setSpacing(0);
    m_pFrameLeft = new QFrame(window);
    // The width of 270 is shared with the search box and the file list below, which keeps the left
    // column aligned; the height of 45 matches m_pFrameRight.
    m_pFrameLeft->setFixedSize(270, 45);
    horizontalLayout_4 = new QHBoxLayout(m_pFrameLeft);
    horizontalLayout_4->setContentsMargins(10, 0, 0, 0);
    m_pLabPlayList = Label(m_pFrameLeft, "m_pLabPlayList");
    horizontalLayout_4->addWidget(m_pLabPlayList);
    horizontalLayout_4->addItem(Stretch());
    m_pBtnOpenFile = ToolButton(m_pFrameLeft, "m_pBtnOpenFile");
    m_pBtnClearList = ToolButton(m_pFrameLeft, "m_pBtnClearList");
    m_pBtnPlayMode = ToolButton(m_pFrameLeft, "m_pBtnPlayMode");
    m_pBtnSearch = ToolButton(m_pFrameLeft, "m_pBtnSearch", 45, 45);
    for (QWidget* w : {static_cast<QWidget*>(m_pBtnOpenFile), static_cast<QWidget*>(m_pBtnClearList),
                       static_cast<QWidget*>(m_pBtnPlayMode), static_cast<QWidget*>(m_pBtnSearch)})
        horizontalLayout_4->addWidget(w);
    horizontalLayout_5->addWidget(m_pFrameLeft);

    m_pFrameRight = new QFrame(window);
    m_pFrameRight->setMinimumSize(0, 45);
    m_pFrameRight->setMaximumSize(kQtMax, 45);
    horizontalLayout_3 = new QHBoxLayout(m_pFrameRight);
    label = Label(m_pFrameRight, "label");
    label->setFixedWidth(80);
    label_2 = Label(m_pFrameRight, "label_2");
    // The fixed width keeps a long text from pushing the tool buttons along the row; what does not
    // fit in 350 pixels is cut off.
    label_2->setFixedWidth(350);
    horizontalLayout_3->addWidget(label);
    horizontalLayout_3->addWidget(label_2);
    horizontalLayout_3->addItem(Stretch());
    m_pBtnZoom = ToolButton(m_pFrameRight, "m_pBtnZoom");
    m_pBtnCapture = ToolButton(m_pFrameRight, "m_pBtnCapture");
    m_pBtnRecord = ToolButton(m_pFrameRight, "m_pBtnRecord");
    m_pBtnTopOrNot = ToolButton(m_pFrameRight, "m_pBtnTopOrNot", 28, 27);
    m_pBtnTopOrNot->setIconSize(QSize(28, 28));
    // The shortcut clicks the button, so Ctrl+S runs the same slot as the mouse does.
    m_pBtnTopOrNot->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    m_pBtnFullScreen = ToolButton(m_pFrameRight, "m_pBtnFullScreen");
    m_pBtnFullScreen->setIconSize(QSize(26, 26));
    for (QWidget* w : {m_pBtnZoom, m_pBtnCapture, m_pBtnRecord, m_pBtnTopOrNot, m_pBtnFullScreen})
        horizontalLayout_3->addWidget(w);
    horizontalLayout_5->addWidget(m_pFrameRight);
    verticalLayout_3->addLayout(horizontalLayout_5);

    // Third row: search box and file list at the left, pages, time bar and controls at the right.
    horizontalLayout_6 = new QHBoxLayout;
    horizontalLayout_6->setSpacing(0);
    verticalLayout_2 = new QVBoxLayout;
    verticalLayout_2->setSpacing(0);
    // window_main::Init hides this box. A layout gives no room to a hidden widget, so the file
    // list then starts directly under the header.
    m_pSearchWidget = new QFrame(window);
    m_pSearchWidget->setFixedSize(270, 80);
    verticalLayout_5 = new QVBoxLayout(m_pSearchWidget);
    horizontalLayout_8 = new QHBoxLayout;
    horizontalLayout_8->setContentsMargins(20, 0, 0, 0);
    m_pLabSearch = Label(m_pSearchWidget, "m_pLabSearch");
    m_pLabSearch->setMinimumWidth(100);
    m_pLabSearch->setMinimumHeight(20);
    m_pLabSearch->setMaximumHeight(20);
    m_pLabSearch->setAlignment(Qt::AlignCenter);
    horizontalLayout_8->addWidget(m_pLabSearch);
    horizontalLayout_8->addItem(Stretch());
    horizontalLayout_7 = new QHBoxLayout;
    m_pEdtSearch = new QLineEdit(m_pSearchWidget);
    m_pEdtSearch->setObjectName(QStringLiteral("m_pEdtSearch"));
    m_pEdtSearch->setFixedHeight(25);
    horizontalLayout_7->addWidget(m_pEdtSearch);
    // The order of these two calls sets the rows: the label comes above the edit field although
    // its layout has the higher number.
    verticalLayout_5->addLayout(horizontalLayout_8);
    verticalLayout_5->addLayout(horizontalLayout_7);
    verticalLayout_2->addWidget(m_pSearchWidget);

    m_pScrollArea = new RecordPlayList(window);
    m_pScrollArea->setObjectName(QStringLiteral("m_pScrollArea"));
    m_pScrollArea->setFixedWidth(270);
    m_pScrollArea->setMinimumHeight(400);
    m_pScrollArea->setFrameShape(QFrame::NoFrame);
    m_pScrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the scroll area fit its content widget to the visible width instead of keeping the
    // widget's own size.
    m_pScrollArea->setWidgetResizable(true);
    // The content widget comes from the list and is not created here; the form only names it,
    // limits its width and keeps a pointer for window_main to connect to.
    scrollAreaWidgetContents = m_pScrollArea->recordFileItem();
    scrollAreaWidgetContents->setObjectName(QStringLiteral("scrollAreaWidgetContents"));
    scrollAreaWidgetContents->setMaximumWidth(270);
    verticalLayout_2->addWidget(m_pScrollArea);
    horizontalLayout_6->addLayout(verticalLayout_2);

    verticalLayout = new QVBoxLayout;
    verticalLayout->setSpacing(0);
    stackedWidget = new QStackedWidget(window);
    // Expanding in both directions gives the pages the room that the fixed-height bars below them
    // leave over.
    stackedWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    stackedWidget->setLineWidth(0);
    // Becomes index 0 of the stack. window_main::Init adds the video grid behind it as index 1 and
    // relies on this order.
    page_1 = new Widget_Welcome(stackedWidget);
    page_1->setObjectName(QStringLiteral("page_1"));
    auto* gridLayout_2 = new QGridLayout(page_1);
    NoGaps(gridLayout_2);
    widget = new CustomWidget(page_1);
    widget->setObjectName(QStringLiteral("widget"));
    widget->setMinimumSize(662, 417);
    gridLayout_2->addWidget(widget, 0, 0);
    auto* gridLayout = new QGridLayout(widget);
    NoGaps(gridLayout);
    m_pBtnOpenFile_2 = new QPushButton(widget);
    m_pBtnOpenFile_2->setText(QStringLiteral("..."));
    // Both buttons are 42 high and the grid has no spacing, so the wide one and the narrow folder
    // button touch and look like one control.
    m_pBtnOpenFile_2->setFixedSize(123, 42);
    m_pBtnOpenDir = new QPushButton(widget);
    m_pBtnOpenDir->setFixedSize(33, 42);
    gridLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 0, 2);
    gridLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 0);
    gridLayout->addWidget(m_pBtnOpenFile_2, 1, 2);
    gridLayout->addWidget(m_pBtnOpenDir, 1, 3);
    gridLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 4);
    gridLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 2, 2);
    // Rows 0 and 2 share the spare height 3 to 1: of 400 spare pixels about 300 go above the
    // buttons and 100 below. Columns 0 and 4 have equal stretch, which centres the pair; column 1
    // is empty and takes no room.
    gridLayout->setRowStretch(0, 3);
    gridLayout->setRowStretch(2, 1);
    gridLayout->setColumnStretch(0, 1);
    gridLayout->setColumnStretch(4, 1);
    stackedWidget->addWidget(page_1);
    verticalLayout->addWidget(stackedWidget);

    // Time bar.
    horizontalLayout_2 = new QHBoxLayout;
    horizontalLayout_2->setContentsMargins(5, 0, 5, 0);
    m_pLabCurrentTime = Label(window, "m_pLabCurrentTime");
    m_pLabCurrentTime->setFixedHeight(20);
    m_pLabCurrentTime->setMaximumWidth(100);
    m_pSlTime = new Slider(window, Qt::Horizontal);
    m_pSlTime->setObjectName(QStringLiteral("m_pSlTime"));
    m_pSlTime->setMinimumWidth(500);
    m_pSlTime->setFixedHeight(20);
    m_pSlTime->setSingleStep(1);
    m_pSlTime->setPageStep(1);
    // With tracking off the slider holds back valueChanged during a drag and sends it once the
    // handle is let go.
    m_pSlTime->setTracking(false);
    m_pSlTime->setMouseTracking(false);
    m_pLabTotalTime = Label(window, "m_pLabTotalTime");
    m_pLabTotalTime->setFixedHeight(20);
    m_pLabTotalTime->setMaximumWidth(100);
    horizontalLayout_2->addWidget(m_pLabCurrentTime);
    horizontalLayout_2->addItem(new QSpacerItem(5, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    // The stretch of 1 gives the spare width to the slider, while the time labels stay within 100
    // pixels.
    horizontalLayout_2->addWidget(m_pSlTime, 1);
    horizontalLayout_2->addItem(new QSpacerItem(5, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    horizontalLayout_2->addWidget(m_pLabTotalTime);
    verticalLayout->addLayout(horizontalLayout_2);

    // Control bar.
    horizontalLayout = new QHBoxLayout;
    horizontalLayout->setContentsMargins(0, 0, 10, 0);
    m_pBtnHideFile = ToolButton(window, "m_pBtnHideFile");
    m_pBtnOpenFile_3 = ToolButton(window, "m_pBtnOpenFile_3");
    // At 50 pixels this is the tallest widget in the control bar and so sets the height of the
    // row.
    m_pBtnPlay = ToolButton(window, "m_pBtnPlay", 50, 50);
    m_pBtnStop = ToolButton(window, "m_pBtnStop");
    m_pBtnSingleFrameFoward = ToolButton(window, "m_pBtnSingleFrameFoward");
    m_pBtnSlow = ToolButton(window, "m_pBtnSlow");
    m_pBtnFast = ToolButton(window, "m_pBtnFast");
    m_pBtnSync = ToolButton(window, "m_pBtnSync");
    m_pBtnBack = ToolButton(window, "m_pBtnBack");
    m_pBtnSingleFrameBack = ToolButton(window, "m_pBtnSingleFrameBack");
    // The empty text is passed on purpose, as the helper would otherwise show its placeholder.
    m_pLabStatus = Label(window, "m_pLabStatus", QString());
    m_pLabStatus->setFixedSize(30, 30);
    // Works on a copy of the label's font so that the family and style stay as they are and only
    // the size changes.
    QFont statusFont = m_pLabStatus->font();
    statusFont.setPointSize(20);
    m_pLabStatus->setFont(statusFont);
    m_pBtnSound = ToolButton(window, "m_pBtnSound");
    m_pSlSound = new Slider(window, Qt::Horizontal);
    m_pSlSound->setObjectName(QStringLiteral("m_pSlSound"));
    m_pSlSound->setFixedSize(100, 20);
    m_pBtnChangeLayout = ToolButton(window, "m_pBtnChangeLayout");
    horizontalLayout->addWidget(m_pBtnHideFile);
    horizontalLayout->addWidget(m_pBtnOpenFile_3);
    // This stretch and the one after m_pLabStatus share the spare width, which keeps the play
    // buttons in the middle part of the bar.
    horizontalLayout->addItem(Stretch());
    // The order in this list is the order on screen. Buttons that window_main hides leave no gap
    // in the row.
    for (QWidget* w : {m_pBtnPlay, m_pBtnStop, m_pBtnSingleFrameFoward, m_pBtnSlow, m_pBtnFast, m_pBtnSync,
                       m_pBtnBack, m_pBtnSingleFrameBack})
        horizontalLayout->addWidget(w);
    horizontalLayout->addItem(new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    horizontalLayout->addWidget(m_pLabStatus);
    horizontalLayout->addItem(Stretch());
    horizontalLayout->addWidget(m_pBtnSound);
    horizontalLayout->addWidget(m_pSlSound);
    horizontalLayout->addWidget(m_pBtnChangeLayout);
    verticalLayout->addLayout(horizontalLayout);

    // Added after the left column, which puts the pages and bars at the right.
    horizontalLayout_6->addLayout(verticalLayout);
    verticalLayout_3->addLayout(horizontalLayout_6);
}
