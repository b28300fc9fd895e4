/*
 * Runs the settings dialog: it shows the stored settings in the form, writes them back on OK or
 * Apply, and converts recordings. The constructor builds the form, fills the lists, loads the
 * values, sets the texts and connects the buttons, in that order. Each conversion lives in
 * m_conversions under its own id; its end arrives on a worker thread, crosses to the dialog's
 * thread as a queued signal and is settled in EndConversion(). The mouse handlers move the frame
 * by dragging.
 */
#include "settings_dialog/Widget_Settings.h"

#include "language/XmlLanguage.h"
#include "log/PlayerLog.h"
#include "popup/Model_MsgHelper.h"
#include "settings/ZKAppSettings.h"
#include "settings_dialog/ConvertNaming.h"
#include "settings_dialog/FileConversion.h"
#include "settings_dialog/Ui_Widget_Settings.h"

#include "VQPlay.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QToolButton>

namespace {

// Window pinning values of "function-customize/WindowFlag".
enum : int { kOnTopWhilePlaying = 0, kNeverOnTop = 1, kAlwaysOnTop = 2 };
// Button ids within decodeGroup only; the stored setting is a bool that is true for hardware.
enum : int { kDecodeHardware = 0, kDecodeSoftware = 1 };
// Both page numbers must match the order in which setupUi() adds the pages to the stack.
constexpr int kBasicPage = 0;
constexpr int kCapturePage = 1;
// Pixels by which the right and bottom limits of a drag are drawn in, so a strip of the window
// stays reachable.
constexpr int kDragInset = 3;

const char kSectionStyle[] = "font-size:15px;font-weight:bold;color:rgb(65, 69, 100);";
const char kBasicSelected[] =
    "font-size:13px;font-weight:bold;color:rgb(255, 255, 255);background-image:url(:/icons/gray1/basic.png);";
const char kBasicNormal[] =
    "font-size:13px;font-weight:bold;color:rgb(40, 44, 75);background-image:url(:/icons/gray1/basic.png);";
const char kCaptureSelected[] =
    "font-size:13px;font-weight:bold;color:rgb(255, 255, 255);background-image:url(:/icons/gray1/capture2.png);";
const char kCaptureNormal[] =
    "font-size:13px;font-weight:bold;color:rgb(40, 44, 75);background-image:url(:/icons/gray1/capture2.png);";
// Sources may also be .264 or .265 files, which are not offered as targets.
const char kSourceFilter[] = "*.vy *.264 *.avi *.mp4 *.265 *.avf";

// The position in this list is what m_recordFileTypeFlag stores, so reordering would change the
// meaning of saved settings; the item's default of 3 selects .mp4. The dot belongs to the text
// because ConvertTargetPath() appends it unchanged.
const char* const kContainerExtensions[] = {".avf", ".vy", ".avi", ".mp4"};

// Text ids of the language table.
enum TextId : int {
    kTextTitle = 33,
    kTextBasic = 35,
    kTextStick = 36,
    kTextOnTopWhilePlaying = 37,
    kTextNeverOnTop = 38,
    kTextAlwaysOnTop = 39,
    kTextSaveFile = 40,
    kTextRestore = 41,
    kTextOk = 42,
    kTextCancel = 43,
    kTextApply = 44,
    kTextOutput = 45,
    kTextFormat = 46,
    kTextPath = 47,
    kTextCapture = 53,
    kTextBrowse = 56,
    kTextHardDecode = 81,
    kTextSoftDecode = 82,
    kTextRecordSet = 86,
    kTextRecordType = 87,
    kTextConvert = 88,
    kTextConvertTarget = 89,
    kTextConvertButton = 90,
};

} // namespace

// setupUi() must come first, since the other steps use its widgets. Init() has to precede
// InitParamter(), because a stored index can be selected only once the lists have entries.
Widget_Settings::Widget_Settings(QWidget* parent) : QFrame(parent), m_ui(new Ui_Widget_Settings)
{
    m_ui->setupUi(this);
    Init();
    InitParamter();
    setUiText();
    CreateConnection();
}

Widget_Settings::~Widget_Settings()
{
    // Done first because each conversion's notice points to this dialog. Destroying a conversion
    // waits for its copy to end, so no worker calls into the dialog afterwards.
    m_conversions.clear();
    // Frees only the struct of pointers; the widgets are children of the dialog and go with it.
    delete m_ui;
}

QString Widget_Settings::convertSuccessText()
{
    return QStringLiteral("Convert Success!");
}

QString Widget_Settings::convertFailureText()
{
    return QStringLiteral("Convert Failed!");
}

void Widget_Settings::Init()
{
    Ui_Widget_Settings& ui = *m_ui;
    ui.frame->setObjectName("TitleFrame");
    ui.m_pLabTitle->setObjectName("TitleLab");
    ui.m_pEditPath->setObjectName("PathEdit");
    ui.m_pBtnClose->setObjectName("ToolButton0");
    ui.m_pBtnClose->setStyleSheet("background-image:url(:/icons/gray1/exit.png)");
    // Both page buttons get the same object name, and the eight push buttons below share another,
    // so a style rule by name covers the group but a lookup by name cannot tell them apart.
    ui.m_pBtnBasic->setObjectName("SettingBtn");
    ui.m_pBtnCapture->setObjectName("SettingBtn");
    for (QPushButton* b : {ui.m_pBtnBrowse, ui.m_pBtnConvertSource, ui.m_pBtnConvertTarget, ui.m_pBtnConvert,
                           ui.m_pBtnRestore, ui.m_pBtnOk, ui.m_pBtnCancel, ui.m_pBtnApply})
        b->setObjectName("PushButton");
    for (QLabel* l : {ui.m_pLabOutPutSet, ui.m_pLabStick, ui.m_pLabRecordSet, ui.m_pLabConvert})
        l->setStyleSheet(kSectionStyle);

    // With a single entry, 0 is the only stored capture format that shows a selection.
    ui.m_pComFormat->addItem("PNG");
    for (const char* extension : kContainerExtensions) {
        ui.m_pComRecordType->addItem(extension);
        ui.m_pComConvertTarget->addItem(extension);
    }
    ui.m_pComFormat->setCurrentIndex(0);
    ui.m_pComRecordType->setCurrentIndex(0);
    ui.m_pComConvertTarget->setCurrentIndex(0);

    // Read once while the dialog is built, so InitCampany() must have run before. The hidden
    // widgets still exist: the record type is loaded into its list and saved again even when
    // nobody can see it.
    if (!ZKAppSettings::instance()->m_bSOLKI) {
        for (QWidget* w : std::initializer_list<QWidget*>{
                 ui.m_pLabRecordSet, ui.m_pLabRecordType, ui.m_pComRecordType, ui.m_pLabConvert,
                 ui.m_pLabConvertSource, ui.m_pEditConvertSource, ui.m_pBtnConvertSource, ui.m_pLabConvertTarget,
                 ui.m_pEditConvertTarget, ui.m_pBtnConvertTarget, ui.m_pComConvertTarget, ui.m_pBtnConvert})
            w->hide();
    }

    // Must be checkable before ShowPage(), which marks the current page through the checked state.
    ui.m_pBtnBasic->setCheckable(true);
    ui.m_pBtnCapture->setCheckable(true);
    ShowPage(kBasicPage);

    // Joins the two buttons into an explicit exclusive group, so checking one unchecks the other.
    ui.decodeGroup->addButton(ui.m_pHardDecode, kDecodeHardware);
    ui.decodeGroup->addButton(ui.m_pSoftDecode, kDecodeSoftware);
    ui.decodeGroup->setExclusive(true);
    // Only a starting state; InitParamter() replaces it with the stored choice.
    ui.m_pHardDecode->setChecked(true);
}

// Copies the stored settings into the widgets. It runs only from the constructor, so a later
// change made elsewhere does not appear in an existing dialog.
void Widget_Settings::InitParamter()
{
    ZKAppSettings* settings = ZKAppSettings::instance();
    Ui_Widget_Settings& ui = *m_ui;
    ui.m_pEditPath->setText(settings->m_picturePath.value());
    ui.m_pChkSaveFile->setChecked(settings->m_saveFileFlag.value() != 0);
    switch (settings->m_windowFlag.value()) {
    case kOnTopWhilePlaying:
        ui.m_pRadSOTWP->setChecked(true);
        break;
    case kNeverOnTop:
        ui.m_pRadNSOT->setChecked(true);
        break;
    // Covers 2 and also unknown numbers: a stored 7 shows as always on top, and the next save
    // writes 2.
    default:
        ui.m_pRadSOT->setChecked(true);
        break;
    }
    // An index outside the list leaves no entry selected (-1).
    const auto selectIndex = [](QComboBox* box, int index) {
        // With the four record types, 3 selects the last entry, while 4 or -2 clears the
        // selection.
        box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
    };
    selectIndex(ui.m_pComFormat, settings->m_captureFormat.value());
    selectIndex(ui.m_pComRecordType, settings->m_recordFileTypeFlag.value());
    // The stored decode choice is shown, so that saving other settings keeps it.
    if (settings->m_hardware.value())
        ui.m_pHardDecode->setChecked(true);
    else
        ui.m_pSoftDecode->setChecked(true);
}

// Changes nothing but texts, so selections and paths survive another call. Some ids serve several
// widgets: the browse text labels three buttons, and the convert text names both the section and
// the source field.
void Widget_Settings::setUiText()
{
    Ui_Widget_Settings& ui = *m_ui;
    ui.m_pLabTitle->setText(LoadStringFromID(kTextTitle));
    ui.m_pBtnBasic->setText(LoadStringFromID(kTextBasic));
    ui.m_pBtnCapture->setText(LoadStringFromID(kTextCapture));
    ui.m_pLabStick->setText(LoadStringFromID(kTextStick));
    ui.m_pRadSOTWP->setText(LoadStringFromID(kTextOnTopWhilePlaying));
    ui.m_pRadNSOT->setText(LoadStringFromID(kTextNeverOnTop));
    ui.m_pRadSOT->setText(LoadStringFromID(kTextAlwaysOnTop));
    ui.m_pChkSaveFile->setText(LoadStringFromID(kTextSaveFile));
    ui.m_pHardDecode->setText(LoadStringFromID(kTextHardDecode));
    ui.m_pSoftDecode->setText(LoadStringFromID(kTextSoftDecode));
    ui.m_pLabOutPutSet->setText(LoadStringFromID(kTextOutput));
    ui.m_pLabFormat->setText(LoadStringFromID(kTextFormat));
    ui.m_pLabPath->setText(LoadStringFromID(kTextPath));
    ui.m_pBtnBrowse->setText(LoadStringFromID(kTextBrowse));
    ui.m_pLabRecordSet->setText(LoadStringFromID(kTextRecordSet));
    ui.m_pLabRecordType->setText(LoadStringFromID(kTextRecordType));
    ui.m_pLabConvert->setText(LoadStringFromID(kTextConvert));
    ui.m_pLabConvertSource->setText(LoadStringFromID(kTextConvert));
    ui.m_pBtnConvertSource->setText(LoadStringFromID(kTextBrowse));
    ui.m_pLabConvertTarget->setText(LoadStringFromID(kTextConvertTarget));
    ui.m_pBtnConvertTarget->setText(LoadStringFromID(kTextBrowse));
    ui.m_pBtnConvert->setText(LoadStringFromID(kTextConvertButton));
    ui.m_pBtnRestore->setText(LoadStringFromID(kTextRestore));
    ui.m_pBtnOk->setText(LoadStringFromID(kTextOk));
    ui.m_pBtnCancel->setText(LoadStringFromID(kTextCancel));
    ui.m_pBtnApply->setText(LoadStringFromID(kTextApply));
}

void Widget_Settings::CreateConnection()
{
    Ui_Widget_Settings& ui = *m_ui;
    connect(ui.m_pBtnApply, &QPushButton::clicked, this, &Widget_Settings::OnApplyBtnClicked);
    connect(ui.m_pBtnCancel, &QPushButton::clicked, this, &Widget_Settings::OnCancelBtnClicked);
    connect(ui.m_pBtnOk, &QPushButton::clicked, this, &Widget_Settings::OnOkBtnClicked);
    // clicked comes from a user's click and not from setChecked(), so ShowPage() can set the
    // button states without calling these handlers again.
    connect(ui.m_pBtnBasic, &QToolButton::clicked, this, &Widget_Settings::OnBasicBtnClicked);
    connect(ui.m_pBtnCapture, &QToolButton::clicked, this, &Widget_Settings::OnCaptureBtnClicked);
    connect(ui.m_pBtnRestore, &QPushButton::clicked, this, &Widget_Settings::OnRestoreBtnClicked);
    connect(ui.m_pBtnBrowse, &QPushButton::clicked, this, &Widget_Settings::OnBrowseBtnClicked);
    connect(ui.m_pBtnClose, &QToolButton::clicked, this, &Widget_Settings::OnExitClicked);
    connect(ui.m_pBtnConvertSource, &QPushButton::clicked, this, &Widget_Settings::OnSourceBrowseBtnClicked);
    connect(ui.m_pBtnConvertTarget, &QPushButton::clicked, this, &Widget_Settings::OnTargetBrowseBtnClicked);
    connect(ui.m_pBtnConvert, &QPushButton::clicked, this, &Widget_Settings::OnConvertBtnClicked);
    // Sent from a worker thread: the automatic connection queues it to this thread.
    connect(this, &Widget_Settings::successSignal, this, &Widget_Settings::OnConvertSuccess);
    // The quint64 id is a type Qt's meta system already knows, so it can travel in a queued call
    // without being registered.
    connect(this, &Widget_Settings::failureSignal, this, &Widget_Settings::OnConvertFailure);
}

// Stores the values of both pages, whichever one is showing. OK and Apply share this path.
void Widget_Settings::SaveAllParameters()
{
    ZKAppSettings* settings = ZKAppSettings::instance();
    Ui_Widget_Settings& ui = *m_ui;
    // Stays in force when neither of the other two buttons is checked, which mirrors the default
    // case in InitParamter().
    int windowFlag = kAlwaysOnTop;
    if (ui.m_pRadSOTWP->isChecked())
        windowFlag = kOnTopWhilePlaying;
    else if (ui.m_pRadNSOT->isChecked())
        windowFlag = kNeverOnTop;
    settings->m_windowFlag.setValue(windowFlag);
    settings->m_picturePath.setValue(ui.m_pEditPath->text());
    settings->m_saveFileFlag.setValue(ui.m_pChkSaveFile->isChecked() ? 1 : 0);
    settings->m_captureFormat.setValue(ui.m_pComFormat->currentIndex());
    settings->m_recordFileTypeFlag.setValue(ui.m_pComRecordType->currentIndex());
    if (ui.m_pSoftDecode->isChecked()) {
        settings->m_hardware.setValue(false);
        // The limit goes to the play library directly, so the choice does not wait for the next
        // file.
        VQPlaySetMaxHardwareDecodeNumber(0);
    } else {
        // The adapter raises the limit again with the next file it opens.
        settings->m_hardware.setValue(true);
    }
    // Sent after the last value is stored, so that a receiver reading the settings gets the new
    // ones.
    emit refreshSettings();
}

// Resets the widgets only; the settings keep their values until OK or Apply. The picture path
// comes from the item's default, the folder below the base folder, not from the stored path.
void Widget_Settings::SetDefaultValue()
{
    Ui_Widget_Settings& ui = *m_ui;
    ui.m_pEditPath->setText(ZKAppSettings::instance()->m_picturePath.defaultValue());
    ui.m_pChkSaveFile->setChecked(false);
    ui.m_pRadSOTWP->setChecked(true);
    ui.m_pComFormat->setCurrentIndex(0);
    ui.m_pComRecordType->setCurrentIndex(0);
    ui.m_pHardDecode->setChecked(true);
}

void Widget_Settings::ShowPage(int index)
{
    Ui_Widget_Settings& ui = *m_ui;
    // Any index other than 0 leads to the capture page, so the stack cannot get an invalid one.
    const bool basic = index == kBasicPage;
    ui.stackedWidget->setCurrentIndex(basic ? kBasicPage : kCapturePage);
    // A click has already toggled the button, so both states are set again here. Without this,
    // clicking the button of the current page would leave it unchecked.
    ui.m_pBtnBasic->setChecked(basic);
    ui.m_pBtnBasic->setStyleSheet(basic ? kBasicSelected : kBasicNormal);
    ui.m_pBtnCapture->setChecked(!basic);
    ui.m_pBtnCapture->setStyleSheet(basic ? kCaptureNormal : kCaptureSelected);
}

void Widget_Settings::OnBasicBtnClicked()
{
    ShowPage(kBasicPage);
}

void Widget_Settings::OnCaptureBtnClicked()
{
    ShowPage(kCapturePage);
}

void Widget_Settings::OnOkBtnClicked()
{
    SaveAllParameters();
    hide();
}

void Widget_Settings::OnCancelBtnClicked()
{
    // Nothing is saved, and the dialog is hidden rather than destroyed, so running conversions go
    // on.
    hide();
}

void Widget_Settings::OnApplyBtnClicked()
{
    SaveAllParameters();
}

void Widget_Settings::OnRestoreBtnClicked()
{
    SetDefaultValue();
}

void Widget_Settings::OnExitClicked()
{
    hide();
}

void Widget_Settings::OnBrowseBtnClicked()
{
    // exec() runs its own event loop, so a conversion can finish and be settled while this dialog
    // is open.
    QFileDialog dialog;
    dialog.setFileMode(QFileDialog::Directory);
    if (dialog.exec() == QDialog::Accepted)
        m_ui->m_pEditPath->setText(dialog.directory().absolutePath());
}

void Widget_Settings::OnSourceBrowseBtnClicked()
{
    QFileDialog dialog;
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(kSourceFilter);
    // Without the hint, a player window pinned on top could cover the file dialog, which has no
    // parent.
    dialog.setWindowFlags(dialog.windowFlags() | Qt::WindowStaysOnTopHint);
    // The path changes only on acceptance; cancelling keeps the earlier source.
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        m_ui->m_pEditConvertSource->setText(dialog.selectedFiles().first());
}

void Widget_Settings::OnTargetBrowseBtnClicked()
{
    QFileDialog dialog;
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setWindowFlags(dialog.windowFlags() | Qt::WindowStaysOnTopHint);
    if (dialog.exec() == QDialog::Accepted)
        m_ui->m_pEditConvertTarget->setText(dialog.directory().absolutePath());
}

void Widget_Settings::OnConvertBtnClicked()
{
    const QString source = m_ui->m_pEditConvertSource->text();
    const QString folder = m_ui->m_pEditConvertTarget->text();
    // An empty field or a path that has vanished since it was chosen ends the click without a
    // message.
    if (source.isEmpty() || folder.isEmpty() || !QFileInfo::exists(source) || !QFileInfo::exists(folder))
        return;
    // For source /rec/a.avf, folder /out and the entry .mp4 the target is /out/a.mp4.
    const QString target = ConvertTargetPath(source, folder, m_ui->m_pComConvertTarget->currentText());
    qCDebug(vqPlayerLog).noquote() << "OnConvertBtnClicked = " + target;
    // Writing a file onto itself would destroy it while it is read.
    if (ConvertTargetIsSource(source, target)) {
        *Msg() << convertFailureText();
        return;
    }

    // Ids only count up within this dialog, so a late signal cannot be taken for a newer
    // conversion.
    const quint64 id = m_nextConversion++;
    // Runs on the library's worker thread, where widgets must not be touched, so it only emits a
    // signal carrying the id.
    auto conversion = std::make_unique<FileConversion>(id, source, target, [this](quint64 ended, bool complete) {
        if (complete)
            emit successSignal(ended);
        else
            emit failureSignal(ended);
    });
    // Taken before the move below, which leaves the unique_ptr empty.
    FileConversion* started = conversion.get();
    // Registered before the start, because the copy may end at once and its signal has to find the
    // entry.
    m_conversions[id] = std::move(conversion);
    // Decoding follows the saved setting, not a radio button changed but not yet applied.
    if (started->start(ZKAppSettings::instance()->m_hardware.value(), this) != FileConversion::StartResult::Started) {
        // Erasing runs the destructor, which releases a handle that was opened before the start
        // failed and removes a temporary file.
        m_conversions.erase(id);
        *Msg() << convertFailureText();
    }
}

// Settles a conversion on the dialog's thread. Success needs both the library's report and
// finish(), so a reported 100 still ends in the failure text when the file is empty or cannot be
// renamed.
void Widget_Settings::EndConversion(quint64 conversion, bool reportedComplete)
{
    auto found = m_conversions.find(conversion);
    // An id that was already erased, for instance after a failed start, is ignored.
    if (found == m_conversions.end())
        return;
    // Blocks until the library has closed its files, which is why it runs here and not in the
    // notice on the library's own thread.
    const bool complete = found->second->finish(reportedComplete);
    // The conversion is gone before the message appears, so its handle is already released by
    // then.
    m_conversions.erase(found);
    *Msg() << (complete ? convertSuccessText() : convertFailureText());
}

void Widget_Settings::OnConvertSuccess(quint64 conversion)
{
    EndConversion(conversion, true);
}

void Widget_Settings::OnConvertFailure(quint64 conversion)
{
    EndConversion(conversion, false);
}

void Widget_Settings::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // Global coordinates are needed because the window moves under the cursor, which would
        // shift local ones.
        m_lastGlobal = event->globalPos();
        m_dragging = true;
    }
    // Ignoring the event passes it on to the parent widget, here and in the other two mouse
    // handlers.
    event->ignore();
}

void Widget_Settings::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging) {
        // Moves by the step since the last event: from (100, 100) to (105, 98) gives (5, -2). The
        // reference point is then renewed, or the same distance would be added again.
        MoveWindow(event->globalPos() - m_lastGlobal);
        m_lastGlobal = event->globalPos();
    }
    event->ignore();
}

void Widget_Settings::mouseReleaseEvent(QMouseEvent* event)
{
    // Releasing another button does not end a drag.
    if (event->button() == Qt::LeftButton)
        m_dragging = false;
    event->ignore();
}

void Widget_Settings::MoveWindow(const QPoint& delta)
{
    QPoint target = pos() + delta;
    // The screen under the cursor sets the limits, which lets a drag carry the window over to
    // another monitor. screenAt() gives null when the point lies on no screen, hence the fallback
    // to the primary one.
    const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen) {
        // With no screen known there are no limits to apply, so the move goes through as asked.
        move(target);
        return;
    }
    // For an available area of 1920 x 1040 at (0, 0), QRect's right and bottom are 1919 and 1039,
    // so the limits become 1916 and 1036.
    const QRect area = screen->availableGeometry().adjusted(0, 0, -kDragInset, -kDragInset);
    // Only the top left corner is tested, so the rest of the window may reach beyond the screen.
    if (!area.contains(target)) {
        target.setX(qMin(target.x(), area.right()));
        // Keeps the title row from leaving at the top. The x value has no lower limit: a target of
        // (-50, -20) becomes (-50, 0).
        target.setY(qMax(qMin(target.y(), area.bottom()), 0));
    }
    move(target);
}
