/*
 * Builds the control bar in two passes and hides it when the pointer leaves. buildForm() creates
 * the widgets and arranges them in two rows, then applyLook() gives the buttons their final object
 * names and pictures. The constructor sets the slider ranges afterwards. The bar filters its own
 * events, which is how eventFilter() gets to see the Leave event.
 */
#include "playwindow/Widget_ControlBar.h"

#include "playwindow/Slider.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The parent owns the button, so callers keep a plain pointer and never delete it.
QToolButton* NewButton(const char* name, int side, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setFixedSize(side, side);
    button->setText(QString());
    return button;
}

// A spacer has no parent; the layout it is added to takes ownership, so each call must hand out a
// new one.
QSpacerItem* NewSpacer()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

} // namespace

Widget_ControlBar::Widget_ControlBar(QWidget* parent) : QFrame(parent)
{
    // This must come first: applyLook() and the range calls below use pointers that are null until
    // the form is built.
    buildForm();
    applyLook();
    // The time slider works in fractions of its range, not in seconds: 2500 is a quarter of the
    // way along.
    m_pSlCBTime->setRange(0, 10000);
    m_pSlCBSound->setRange(0, 100);
    setMouseTracking(true);
    installEventFilter(this);
}

void Widget_ControlBar::buildForm()
{
    setObjectName("Widget_ControlBar");
    setWindowTitle("Frame");
    resize(638, 80);
    setFixedHeight(80);
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Raised);

    m_pBtnCBPlay = NewButton("m_pBtnCBPlay", 50, this);
    m_pBtnCBPlay->setCheckable(true);
    m_pBtnCBPlay->setChecked(false);
    m_pBtnCBStop = NewButton("m_pBtnCBStop", 26, this);
    m_pBtnCBFast = NewButton("m_pBtnCBFast", 26, this);
    m_pBtnCBSlow = NewButton("m_pBtnCBSlow", 26, this);
    m_pBtnCBSingleBack = NewButton("m_pBtnCBSingleBack", 26, this);
    m_pBtnCBSingleFoward = NewButton("m_pBtnCBSingleFoward", 26, this);
    m_pBtnCBSound = NewButton("m_pBtnCBSound", 26, this);
    m_pBtnCBSound->setCheckable(true);
    m_pBtnCBSound->setChecked(false);
    m_pSlCBTime = new Slider(this, Qt::Horizontal);
    m_pSlCBTime->setObjectName("m_pSlCBTime");
    m_pSlCBSound = new Slider(this, Qt::Horizontal);
    m_pSlCBSound->setObjectName("m_pSlCBSound");
    m_pSlCBSound->setFixedSize(100, 20);
    m_pLabCBStatus = new QLabel(this);
    m_pLabCBStatus->setObjectName("m_pLabCBStatus");
    m_pLabCBStatus->setFixedSize(30, 30);
    label = new QLabel("TextLabel", this);
    label->setObjectName("label");
    label_2 = new QLabel("TextLabel", this);
    label_2->setObjectName("label_2");

    // Passing this installs the layout on the bar; the two rows below are made without a parent
    // and are adopted through addLayout().
    m_verticalLayout = new QVBoxLayout(this);
    m_verticalLayout->setObjectName("verticalLayout");
    m_verticalLayout->setSpacing(2);
    m_verticalLayout->setContentsMargins(0, 0, 0, 0);

    m_timeRow = new QHBoxLayout();
    m_timeRow->setObjectName("horizontalLayout_2");
    m_timeRow->addWidget(label);
    m_timeRow->addWidget(m_pSlCBTime);
    m_timeRow->addWidget(label_2);
    m_verticalLayout->addLayout(m_timeRow);

    m_buttonRow = new QHBoxLayout();
    m_buttonRow->setObjectName("horizontalLayout");
    m_buttonRow->addItem(NewSpacer());
    m_buttonRow->addWidget(m_pBtnCBSlow);
    m_buttonRow->addWidget(m_pBtnCBSingleBack);
    m_buttonRow->addWidget(m_pBtnCBPlay);
    m_buttonRow->addWidget(m_pBtnCBStop);
    m_buttonRow->addWidget(m_pBtnCBSingleFoward);
    m_buttonRow->addWidget(m_pBtnCBFast);
    m_buttonRow->addItem(NewSpacer());
    m_buttonRow->addWidget(m_pLabCBStatus);
    m_buttonRow->addItem(NewSpacer());
    m_buttonRow->addWidget(m_pBtnCBSound);
    m_buttonRow->addWidget(m_pSlCBSound);
    // Stretch is set by item index, counting spacers: 0 is the spacer before the slow button and 9
    // the one after the status label. Adding or removing an item before them shifts these numbers,
    // and the stretch would then go to another item.
    m_buttonRow->setStretch(0, 1);
    m_buttonRow->setStretch(9, 1);
    m_verticalLayout->addLayout(m_buttonRow);
}

void Widget_ControlBar::applyLook()
{
    // From here the names given in buildForm() are replaced for the bar and its buttons, so a
    // lookup or a style sheet selector by name must use the new ones. The sliders and labels keep
    // theirs.
    setObjectName("ControlBar");
    m_pBtnCBPlay->setObjectName("PlayButton");
    m_pBtnCBPlay->setStyleSheet("background-image:url(:/icons/gray1/play.png)");
    const struct {
        QToolButton* button;
        const char* picture;
    } secondRow[] = {
        {m_pBtnCBStop, "stop"},       {m_pBtnCBSingleBack, "singleBack"}, {m_pBtnCBSingleFoward, "singleFoward"},
        {m_pBtnCBFast, "fast"},       {m_pBtnCBSlow, "slow"},
    };
    // The five buttons share one object name, so a single name selector matches them all; only the
    // picture differs, for example "stop" gives :/icons/gray1/stop.png.
    for (const auto& b : secondRow) {
        b.button->setObjectName("ToolButton2");
        b.button->setStyleSheet(QString("background-image:url(:/icons/gray1/%1.png)").arg(b.picture));
    }
    m_pBtnCBSound->setObjectName("ToolButton");
    m_pBtnCBSound->setStyleSheet("background-image:url(:/icons/gray1/sound_off.png)");
}

bool Widget_ControlBar::eventFilter(QObject* watched, QEvent* event)
{
    // Moving onto a child button or slider sends the bar no Leave event, so it stays visible while
    // its controls are in use.
    if (watched == this && event->type() == QEvent::Leave)
        hide();
    return QFrame::eventFilter(watched, event);
}
