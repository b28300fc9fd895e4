/*
 * Builds the settings dialog's widget tree: a header with two page buttons, a stack of two pages
 * and a button row, placed in one column without spacing. setupUi() creates the widgets and stores
 * them in the public members, leaving texts, list entries, styles and signals to the dialog that
 * calls it. Qt parents own the widgets, so the form object itself frees nothing. The order in
 * which pages join the stack fixes the page indexes that the dialog switches by.
 */
#include "settings_dialog/Ui_Widget_Settings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Used as both minimum and maximum width, so the dialog cannot be resized sideways.
constexpr int kWidth = 560;
constexpr int kMinHeight = 560;
// The column needs 125 for the header, 400 for the pages, 30 for the button row and 12 for the
// bottom margin, 567 in all, so the opening height of 569 leaves 2 pixels over. A change to one of
// these heights needs this sum checked again.
constexpr int kHeight = 569;
constexpr int kHeaderHeight = 125;
constexpr int kStackHeight = 400;
const QSize kFieldLabel(150, 20);
const QSize kField(150, 30);
const QSize kBrowse(80, 30);
const QSize kRowButton(80, 30);

// Equal size and right alignment make the label texts end at the same x, right before the fields
// of each row.
QLabel* FieldLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(kFieldLabel);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// A capture-page row: spacing 12, the given widgets, then a stretch.
QHBoxLayout* CaptureRow(std::initializer_list<QWidget*> widgets)
{
    // Created without a parent; the addLayout() call that receives the row takes ownership of it.
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    for (QWidget* w : widgets)
        row->addWidget(w);
    // The stretch takes the spare width, so the widgets stay at the left and the fields of
    // different rows line up.
    row->addStretch();
    return row;
}

} // namespace

// Meant for one call per dialog: the column layout is installed on the dialog, and a widget
// accepts only one layout.
void Ui_Widget_Settings::setupUi(QFrame* dialog)
{
    dialog->setObjectName("Widget_Settings");
    dialog->resize(kWidth, kHeight);
    dialog->setMinimumSize(kWidth, kMinHeight);
    dialog->setMaximumSize(kWidth, kHeight);
    dialog->setFrameShape(QFrame::Box);
    dialog->setFrameShadow(QFrame::Raised);
    dialog->setLineWidth(0);

    auto* column = new QVBoxLayout(dialog);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 12);

    // Header.
    frame = new QFrame(dialog);
    frame->setFixedSize(kWidth, kHeaderHeight);
    auto* header = new QVBoxLayout(frame);
    header->setSpacing(0);
    header->setContentsMargins(0, 0, 0, 0);
    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(10, 0, 0, 0);
    m_pLabTitle = new QLabel(frame);
    m_pLabTitle->setMaximumWidth(200);
    m_pBtnClose = new QToolButton(frame);
    m_pBtnClose->setFixedSize(26, 26);
    titleRow->addWidget(m_pLabTitle);
    titleRow->addStretch();
    titleRow->addWidget(m_pBtnClose);
    header->addLayout(titleRow);
    // The expanding spacer takes the height left in the header, which holds the title row at the
    // top and the page buttons at the bottom.
    header->addItem(new QSpacerItem(20, 5, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto* pageButtons = new QHBoxLayout;
    pageButtons->setSpacing(0);
    m_pBtnBasic = new QToolButton(frame);
    m_pBtnCapture = new QToolButton(frame);
    for (QToolButton* b : {m_pBtnBasic, m_pBtnCapture}) {
        b->setFixedSize(100, 100);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    // Only the outer stretches have a factor, so they share the spare width and the middle one
    // gets none. With two buttons of 100 in 560 pixels, 180 remain on each side and the buttons
    // touch in the middle.
    pageButtons->addStretch(1);
    pageButtons->addWidget(m_pBtnBasic);
    pageButtons->addStretch();
    pageButtons->addWidget(m_pBtnCapture);
    pageButtons->addStretch(1);
    header->addLayout(pageButtons);
    column->addWidget(frame);

    // Pages.
    stackedWidget = new QStackedWidget(dialog);
    stackedWidget->setFixedSize(kWidth, kStackHeight);

    // Created without a parent; stackedWidget takes ownership when the page is added below.
    page = new QWidget;
    auto* basicArea = new QWidget(page);
    // The page has no layout, so its parts sit at fixed coordinates. This area ends at y = 221,
    // and the decode buttons start below it at 230; enlarging the area would make them overlap.
    basicArea->setGeometry(71, 50, 421, 171);
    auto* basic = new QVBoxLayout(basicArea);
    basic->setContentsMargins(0, 0, 0, 0);
    m_pLabStick = new QLabel(basicArea);
    m_pLabStick->setFixedSize(kFieldLabel);
    groupBox = new QGroupBox(basicArea);
    auto* pinning = new QVBoxLayout(groupBox);
    // The three buttons exclude one another because they share groupBox as parent.
    m_pRadSOTWP = new QRadioButton(groupBox);
    m_pRadNSOT = new QRadioButton(groupBox);
    m_pRadSOT = new QRadioButton(groupBox);
    for (QRadioButton* r : {m_pRadSOTWP, m_pRadNSOT, m_pRadSOT}) {
        r->setFixedHeight(20);
        pinning->addWidget(r);
    }
    m_pChkSaveFile = new QCheckBox(basicArea);
    m_pChkSaveFile->setFixedHeight(20);
    basic->addWidget(m_pLabStick);
    basic->addWidget(groupBox, 1);
    basic->addSpacing(10);
    basic->addWidget(m_pChkSaveFile);
    // The parent is the page rather than groupBox, which keeps the decode choice independent of
    // the pinning choice.
    m_pHardDecode = new QRadioButton(page);
    m_pHardDecode->setGeometry(80, 230, 189, 20);
    m_pSoftDecode = new QRadioButton(page);
    m_pSoftDecode->setGeometry(80, 250, 189, 20);
    // Left empty here; the dialog adds both decode buttons together with their ids.
    decodeGroup = new QButtonGroup(dialog);
    // Added first and so index 0; page_2 becomes index 1. The dialog's page constants depend on
    // this order.
    stackedWidget->addWidget(page);

    page_2 = new QWidget;
    auto* captureArea = new QWidget(page_2);
    // The area reaches past the page's right edge (50 + 553 = 603 against 560), but its widest row
    // takes 150 + 150 + 80 + 90 plus three gaps of 12, 506 in all, and ends at 556. A wider row
    // would be cut off.
    captureArea->setGeometry(50, 20, 553, 334);
    auto* capture = new QVBoxLayout(captureArea);
    capture->setSpacing(0);
    capture->setContentsMargins(0, 0, 0, 0);
    m_pLabOutPutSet = new QLabel(captureArea);
    m_pLabFormat = FieldLabel(captureArea);
    m_pComFormat = new QComboBox(captureArea);
    m_pComFormat->setFixedSize(kField);
    m_pLabPath = FieldLabel(captureArea);
    m_pEditPath = new QLineEdit(captureArea);
    m_pEditPath->setFixedSize(kField);
    // Typing is blocked, so the path changes only through code, such as the dialog's browse
    // handlers.
    m_pEditPath->setReadOnly(true);
    m_pBtnBrowse = new QPushButton(captureArea);
    m_pBtnBrowse->setFixedSize(kBrowse);
    m_pLabRecordSet = new QLabel(captureArea);
    m_pLabRecordType = FieldLabel(captureArea);
    m_pComRecordType = new QComboBox(captureArea);
    m_pComRecordType->setFixedSize(kField);
    m_pLabConvert = new QLabel(captureArea);
    m_pLabConvertSource = FieldLabel(captureArea);
    m_pEditConvertSource = new QLineEdit(captureArea);
    m_pEditConvertSource->setFixedSize(kField);
    m_pEditConvertSource->setReadOnly(true);
    m_pBtnConvertSource = new QPushButton(captureArea);
    m_pBtnConvertSource->setFixedSize(kBrowse);
    m_pLabConvertTarget = FieldLabel(captureArea);
    m_pEditConvertTarget = new QLineEdit(captureArea);
    m_pEditConvertTarget->setFixedSize(kField);
    m_pEditConvertTarget->setReadOnly(true);
    m_pBtnConvertTarget = new QPushButton(captureArea);
    m_pBtnConvertTarget->setFixedSize(kBrowse);
    m_pComConvertTarget = new QComboBox(captureArea);
    m_pComConvertTarget->setFixedSize(90, 30);
    m_pBtnConvert = new QPushButton(captureArea);
    // Only a minimum, unlike the fixed buttons around it, so a longer translated text can widen
    // the button.
    m_pBtnConvert->setMinimumSize(80, 30);

    capture->addWidget(m_pLabOutPutSet);
    capture->addLayout(CaptureRow({m_pLabFormat, m_pComFormat}));
    capture->addLayout(CaptureRow({m_pLabPath, m_pEditPath, m_pBtnBrowse}));
    capture->addWidget(m_pLabRecordSet);
    capture->addLayout(CaptureRow({m_pLabRecordType, m_pComRecordType}));
    capture->addWidget(m_pLabConvert);
    capture->addLayout(CaptureRow({m_pLabConvertSource, m_pEditConvertSource, m_pBtnConvertSource}));
    capture->addLayout(
        CaptureRow({m_pLabConvertTarget, m_pEditConvertTarget, m_pBtnConvertTarget, m_pComConvertTarget}));
    // Equal stretches on both sides centre the button within the capture area.
    auto* convertRow = new QHBoxLayout;
    convertRow->addStretch();
    convertRow->addWidget(m_pBtnConvert);
    convertRow->addStretch();
    capture->addLayout(convertRow);
    stackedWidget->addWidget(page_2);
    column->addWidget(stackedWidget);

    // Button row.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    buttons->setContentsMargins(10, 0, 10, 0);
    m_pBtnRestore = new QPushButton(dialog);
    m_pBtnRestore->setFixedHeight(30);
    m_pBtnOk = new QPushButton(dialog);
    m_pBtnCancel = new QPushButton(dialog);
    m_pBtnApply = new QPushButton(dialog);
    buttons->addWidget(m_pBtnRestore);
    buttons->addStretch();
    // The stretch before these buttons pushes them to the right edge, in the order listed here.
    for (QPushButton* b : {m_pBtnOk, m_pBtnCancel, m_pBtnApply}) {
        b->setFixedSize(kRowButton);
        buttons->addWidget(b);
    }
    column->addLayout(buttons);

    frame->raise();
    stackedWidget->raise();
}
