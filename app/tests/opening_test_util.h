// A stand-in for the main window's file-list widget, grid and pages that records
// what the opening logic asks of them.
#pragma once

#include "opening/FileOpeningView.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace vqapptest {

// Keeps an in-memory copy of the list, grid and page state and logs the requests as text in
// `calls`, so a test can check both the end state and the order across widgets. Each override
// except the query listRowPaths() adds one entry, such as "select:2".
class RecordingOpeningView : public FileOpeningView
{
public:
    void addListItems(const QStringList& paths) override
    {
        rows.append(paths);
        // Several paths share one entry: a and b give "addItems:a|b".
        calls.append("addItems:" + paths.join('|'));
    }
    void deleteAllListItems() override
    {
        // Only the rows are emptied; the log and selectedIndex stay.
        rows.clear();
        calls.append("DeleteAll");
    }
    void setListSelectedIndex(int index) override
    {
        selectedIndex = index;
        calls.append("select:" + QString::number(index));
    }
    // Returns what was added earlier, so the opening logic sees its own rows again.
    QStringList listRowPaths() const override { return rows; }
    void updateGridLists(const QStringList& paths) override
    {
        gridPaths = paths;
        calls.append("grid:" + paths.join('|'));
    }
    void playRowInGrid(int row) override
    {
        played.push_back(row);
        calls.append("play:" + QString::number(row));
    }
    void stopGridPlaying(const QString& path) override { calls.append("stop:" + path); }
    void restoreGrid() override { calls.append("RestoreState"); }
    void changeGridLayout(int windows) override { calls.append("layout:" + QString::number(windows)); }
    void showPage(int p) override
    {
        page = p;
        calls.append("page:" + QString::number(p));
    }
    void clearPlayingName() override { calls.append("label_2:"); }

    QStringList rows;
    QStringList gridPaths;
    QStringList calls;
    std::vector<int> played;
    int selectedIndex = -1;
    int page = 0;
};

} // namespace vqapptest
