// The settings dialog: six settings on a basic and a capture page, and (in the SOLKI
// edition) the conversion of a recording into another container. A frameless window
// that the user drags by its background; created once and kept hidden between uses.
#pragma once

#include <QFrame>
#include <QPoint>
#include <QString>

#include <map>
#include <memory>

class FileConversion;
class Ui_Widget_Settings;

class Widget_Settings : public QFrame
{
    Q_OBJECT
public:
    explicit Widget_Settings(QWidget* parent = nullptr);
    // Stops conversions still running (waiting for their copies to end).
    ~Widget_Settings() override;

    // Loads the controls from the settings; the title bar calls it before each show.
    void InitParamter();
    // Sets every text from the language table.
    void setUiText();

    // Moves the dialog by `delta`, kept within the available area of the screen under
    // the pointer (right and bottom edges 3 pixels inwards, never above y = 0).
    void MoveWindow(const QPoint& delta);

    const Ui_Widget_Settings* form() const { return m_ui; }
    // Conversions started and not yet ended.
    int runningConversions() const { return static_cast<int>(m_conversions.size()); }

    // The pop-up texts of a conversion's end.
    static QString convertSuccessText();
    static QString convertFailureText();

signals:
    void refreshSettings();
    // Sent from the play library's worker thread when a conversion's copy has ended.
    void successSignal(quint64 conversion);
    void failureSignal(quint64 conversion);

public slots:
    void OnBasicBtnClicked();
    void OnCaptureBtnClicked();
    void OnOkBtnClicked();
    void OnCancelBtnClicked();
    void OnApplyBtnClicked();
    void OnRestoreBtnClicked();
    void OnBrowseBtnClicked();
    void OnExitClicked();
    void OnSourceBrowseBtnClicked();
    void OnTargetBrowseBtnClicked();
    void OnConvertBtnClicked();
    void OnConvertSuccess(quint64 conversion);
    void OnConvertFailure(quint64 conversion);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void Init();
    void CreateConnection();
    void SaveAllParameters();
    void SetDefaultValue();
    void ShowPage(int index);
    void EndConversion(quint64 conversion, bool reportedComplete);

    Ui_Widget_Settings* m_ui = nullptr;
    bool m_dragging = false;
    QPoint m_lastGlobal;
    quint64 m_nextConversion = 1;
    std::map<quint64, std::unique_ptr<FileConversion>> m_conversions;
};
