// The settings dialog's form: every widget of the two pages, the header and the
// button row, built once in code into the dialog.
#pragma once

// Holds plain pointers to the dialog's widgets, which stay null until setupUi() fills them and are
// then read directly by the dialog. Since only pointers are declared, forward declarations
// suffice, and a source that uses a widget includes its Qt header itself.
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QToolButton;
class QWidget;

class Ui_Widget_Settings
{
public:
    // Must run before a member is used. The widgets belong to the dialog's tree, so the pointers
    // end with the dialog.
    void setupUi(QFrame* dialog);

    QFrame* frame = nullptr;
    QLabel* m_pLabTitle = nullptr;
    QToolButton* m_pBtnClose = nullptr;
    QToolButton* m_pBtnBasic = nullptr;
    QToolButton* m_pBtnCapture = nullptr;
    QStackedWidget* stackedWidget = nullptr;

    // Basic page.
    QWidget* page = nullptr;
    QLabel* m_pLabStick = nullptr;
    QGroupBox* groupBox = nullptr;
    // One of three exclusive choices for the window flag.
    QRadioButton* m_pRadSOTWP = nullptr;
    QRadioButton* m_pRadNSOT = nullptr;
    QRadioButton* m_pRadSOT = nullptr;
    QCheckBox* m_pChkSaveFile = nullptr;
    QRadioButton* m_pHardDecode = nullptr;
    QRadioButton* m_pSoftDecode = nullptr;
    // Has no buttons until the dialog adds them.
    QButtonGroup* decodeGroup = nullptr;

    // Capture page.
    QWidget* page_2 = nullptr;
    QLabel* m_pLabOutPutSet = nullptr;
    QLabel* m_pLabFormat = nullptr;
    QComboBox* m_pComFormat = nullptr;
    QLabel* m_pLabPath = nullptr;
    QLineEdit* m_pEditPath = nullptr;
    QPushButton* m_pBtnBrowse = nullptr;
    // This widget and those down to m_pBtnConvert are hidden by the dialog unless the m_bSOLKI
    // flag is set.
    QLabel* m_pLabRecordSet = nullptr;
    QLabel* m_pLabRecordType = nullptr;
    QComboBox* m_pComRecordType = nullptr;
    QLabel* m_pLabConvert = nullptr;
    QLabel* m_pLabConvertSource = nullptr;
    QLineEdit* m_pEditConvertSource = nullptr;
    QPushButton* m_pBtnConvertSource = nullptr;
    QLabel* m_pLabConvertTarget = nullptr;
    QLineEdit* m_pEditConvertTarget = nullptr;
    QPushButton* m_pBtnConvertTarget = nullptr;
    // Its entry text is the extension appended to the target name.
    QComboBox* m_pComConvertTarget = nullptr;
    QPushButton* m_pBtnConvert = nullptr;

    // Button row.
    QPushButton* m_pBtnRestore = nullptr;
    QPushButton* m_pBtnOk = nullptr;
    QPushButton* m_pBtnCancel = nullptr;
    QPushButton* m_pBtnApply = nullptr;
};
