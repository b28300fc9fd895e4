// A small panel with the watermark a recording carries: the recorder's MAC
// address and serial number, the channel, the recording time and the device
// type. Its close button unchecks the menu entry that shows it.
#pragma once

#include "VQPlay.h"

#include <QFrame>
#include <QString>

class QAction;
class QHBoxLayout;
class QLabel;
class QToolButton;
class QVBoxLayout;

// "year-month-day hh:mm:ss" in UTC of a time in microseconds since 1970, rounded
// to the nearest second (year, month and day without leading zeros): the
// recorder's clock as stored, whatever the viewer's time zone.
QString toDateTime(quint64 microseconds);

class FileInfoFrame : public QFrame
{
    Q_OBJECT
public:
    static constexpr int kTextFieldSize = 32;

    explicit FileInfoFrame(QWidget* parent = nullptr);

    void setFileInfo(VQPlayGetFileInfoParam info);
    void setTime(quint64 microseconds);
    void setUiText();

    // The checkable menu entry that shows the panel; set by the owner, not owned.
    QAction* m_action = nullptr;

    QFrame* m_pFrameTitle = nullptr;
    QLabel* m_pTitle = nullptr;
    QToolButton* m_pBtnClose = nullptr;
    QLabel* m_pMac = nullptr;
    QLabel* m_pMacInfo = nullptr;
    QLabel* m_pDeviceSN = nullptr;
    QLabel* m_pDeviceSNInfo = nullptr;
    QLabel* m_pChannel = nullptr;
    QLabel* m_pChannelInfo = nullptr;
    QLabel* m_pBeginTime = nullptr;
    QLabel* m_pBeginTimeInfo = nullptr;
    QLabel* m_pDeviceType = nullptr;
    QLabel* m_pDeviceTypeInfo = nullptr;
    QLabel* m_pFrameCount = nullptr;
    QLabel* m_pFrameCountInfo = nullptr;

public slots:
    void OnExitClicked();

private:
    void setupForm();
    QHBoxLayout* addRow(const char* layoutName, QLabel** caption, const char* captionName, QLabel** value,
                        const char* valueName);

    QVBoxLayout* m_verticalLayout = nullptr;
};
