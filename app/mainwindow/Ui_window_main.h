// The main window's form: title bar, file-list panel, the stacked welcome page
// and grid area, the time bar and the control bar, built once in code.
#pragma once

// Declares a plain holder of pointers to the widgets and layouts of the main window. setupUi fills
// it, and window_main then reaches its widgets through these members. The pointers are null before
// that call and do not own what they point to. Since the header holds nothing but pointers,
// forward declarations are enough and the widget headers stay out of it.
class CustomWidget;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class RecordFileItems;
class RecordPlayList;
class Slider;
class Widget_TitleBar;
class Widget_Welcome;

// Not a widget itself: window_main creates it with new and deletes it at the end of its
// destructor, while the widgets stay children of the window.
class Ui_window_main
{
public:
    void setupUi(QFrame* window);

    QVBoxLayout* verticalLayout_4 = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    Widget_TitleBar* m_pTitleBar = nullptr;
    QHBoxLayout* horizontalLayout_5 = nullptr;
    QFrame* m_pFrameLeft = nullptr;
    QHBoxLayout* horizontalLayout_4 = nullptr;
    QLabel* m_pLabPlayList = nullptr;
    // Opens the file dialog directly, as m_pBtnOpenFile_2 on the welcome page does;
    // m_pBtnOpenFile_3 in the control bar has a menu instead.
    QToolButton* m_pBtnOpenFile = nullptr;
    QToolButton* m_pBtnClearList = nullptr;
    QToolButton* m_pBtnPlayMode = nullptr;
    QToolButton* m_pBtnSearch = nullptr;
    QFrame* m_pFrameRight = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    QLabel* label = nullptr;
    QLabel* label_2 = nullptr;
    QToolButton* m_pBtnZoom = nullptr;
    QToolButton* m_pBtnCapture = nullptr;
    QToolButton* m_pBtnRecord = nullptr;
    QToolButton* m_pBtnTopOrNot = nullptr;
    QToolButton* m_pBtnFullScreen = nullptr;
    QHBoxLayout* horizontalLayout_6 = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QFrame* m_pSearchWidget = nullptr;
    QVBoxLayout* verticalLayout_5 = nullptr;
    QHBoxLayout* horizontalLayout_8 = nullptr;
    QLabel* m_pLabSearch = nullptr;
    QHBoxLayout* horizontalLayout_7 = nullptr;
    QLineEdit* m_pEdtSearch = nullptr;
    RecordPlayList* m_pScrollArea = nullptr;
    RecordFileItems* scrollAreaWidgetContents = nullptr;
    // Index 0 is page_1; window_main adds the video grid as index 1.
    QStackedWidget* stackedWidget = nullptr;
    Widget_Welcome* page_1 = nullptr;
    CustomWidget* widget = nullptr;
    QPushButton* m_pBtnOpenFile_2 = nullptr;
    QPushButton* m_pBtnOpenDir = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QLabel* m_pLabCurrentTime = nullptr;
    // The range is set by window_main::Init and not by the form.
    Slider* m_pSlTime = nullptr;
    QLabel* m_pLabTotalTime = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QToolButton* m_pBtnHideFile = nullptr;
    QToolButton* m_pBtnOpenFile_3 = nullptr;
    QToolButton* m_pBtnPlay = nullptr;
    QToolButton* m_pBtnStop = nullptr;
    QToolButton* m_pBtnSingleFrameFoward = nullptr;
    QToolButton* m_pBtnSlow = nullptr;
    QToolButton* m_pBtnFast = nullptr;
    QToolButton* m_pBtnSync = nullptr;
    // Carries the picture "stopall.png" and is shown in one edition only. Stepping back one frame
    // belongs to m_pBtnSingleFrameBack, which window_main hides.
    QToolButton* m_pBtnBack = nullptr;
    QToolButton* m_pBtnSingleFrameBack = nullptr;
    QLabel* m_pLabStatus = nullptr;
    QToolButton* m_pBtnSound = nullptr;
    Slider* m_pSlSound = nullptr;
    QToolButton* m_pBtnChangeLayout = nullptr;
};
