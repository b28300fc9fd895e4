// One row of the file list: icon, shortened name, play length or state, size, a
// delete button while the pointer is over it, the selection highlight, dragging
// the row out as its path, and a picture that grows with how far the file has
// been played in the play windows.
#pragma once

#include <QFrame>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QStringList>

class QHBoxLayout;
class QLabel;
class QListWidgetItem;
class QMimeData;
class QToolButton;
class QVBoxLayout;
class RecordFileItems;
class RecordFileObject;

class Widget_Record_Item_TitleBar : public QFrame
{
    Q_OBJECT
public:
    static constexpr int kWidth = 270;
    static constexpr int kHeight = 70;
    static constexpr int kMinWidth = 260;
    static constexpr QPoint dragHotSpot() { return QPoint(20, 13); }

    // Probes the file (through its file object) before returning. `parent` is the
    // list that creates the row.
    Widget_Record_Item_TitleBar(QString path, QWidget* parent, int index);
    ~Widget_Record_Item_TitleBar() override;

    // "selected" = (index is -1), and the style sheet applied again.
    void setSelectedColor(int index);
    // Length line from the play positions of the play windows, then a repaint.
    void refreshItemData();
    // Takes the row's picture shown under the pointer while it is dragged.
    void CreatePixmap();
    void showBar();
    void hideBar();

    // What a drag of this row carries: its full path as plain text.
    QMimeData* createDragData() const;

    RecordFileObject* fileObject() const { return m_fileObject; }
    const QString& fileName() const { return m_fileName; }
    const QString& filePath() const { return m_filePath; }
    const QString& lengthText() const { return m_lengthText; }
    int index() const { return m_index; }
    void setIndex(int index) { m_index = index; }
    const QPixmap& dragPixmap() const { return m_dragPixmap; }

    // Current play positions ("hh:mm:ss") of the play windows showing this file;
    // refilled by the main window before it asks the list to refresh.
    QStringList m_playTimes;

    QLabel* m_pLabIcon = nullptr;
    QLabel* m_pLabFileName = nullptr;
    QLabel* m_pLabFileLength = nullptr;
    QLabel* m_pLabFileSize = nullptr;
    QToolButton* m_pBtnDelete = nullptr;

public slots:
    void itemClickedResponse(QListWidgetItem* item);
    void OnDeleteBtnClicked();
    void onRefreshFileInfo();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setupForm();

    RecordFileItems* m_parentList = nullptr;
    RecordFileObject* m_fileObject = nullptr;
    QString m_fileName;
    QString m_filePath;
    QString m_lengthText;
    int m_index = 0;
    QHBoxLayout* m_horizontalLayout = nullptr;
    QVBoxLayout* m_verticalLayout = nullptr;
    QPoint m_pressPos;
    QPixmap m_dragPixmap;
};
