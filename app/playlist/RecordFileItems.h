// The file list: a column of rows with selection, deletion, search by name, a
// context menu, showing a file in the file manager, and files dropped from
// outside. The main window keeps its own list of paths in the same order and
// follows the list through its signals.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

class QAction;
class QMenu;
class QVBoxLayout;
class RecordFileObject;
class Widget_Record_Item_TitleBar;

class RecordFileItems : public QWidget
{
    Q_OBJECT
public:
    explicit RecordFileItems(QWidget* parent = nullptr);
    ~RecordFileItems() override;

    void addItem(QString path);
    void addItems(QStringList paths);
    QList<RecordFileObject*> getFileObjItems() const;

    // Removes the row at that position (nothing for a position outside the list).
    void deleteItem(int index);
    // Renumbers the rows after `index`, then deletes it.
    void DeleteBtnClicked(int index);
    void SingleClickedItem(int index);
    void DoubleClickedItem(int index);
    void SearchFileByName(QString text);
    void refreshFileItemData();
    void updateLanguage();

    const QList<Widget_Record_Item_TitleBar*>& items() const { return m_items; }
    QMenu* lastMenu() const { return m_menu; }

    QAction* m_actPlay = nullptr;
    // The selected row, -1 for none. The main window reads it and sets it when
    // it plays a file given by path.
    int m_selectedIndex = -1;

public slots:
    void DeleteAll();
    void DeleteSelectItem();
    void OpenFileDirector();

signals:
    void PlayRecordRequest(int index);
    void dropFileToList(QString file);
    void DeleteFileRequest(int index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool hasRowNamed(const QString& fileName) const;
    bool validIndex(int index) const { return index >= 0 && index < m_items.size(); }

    QVBoxLayout* m_layout = nullptr;
    QList<Widget_Record_Item_TitleBar*> m_items;
    bool m_rightPressOnItem = false;
    QMenu* m_menu = nullptr;
    QAction* m_actDeleteSelected = nullptr;
    QAction* m_actDeleteAll = nullptr;
    QAction* m_actOpenLocation = nullptr;
};
