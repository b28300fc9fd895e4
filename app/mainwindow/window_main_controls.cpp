// The main window's play controls, one row per command: the window's button, its
// twin on the grid's full-screen bar, the grid menu's entries and the slot they
// all run. Wiring, tooltips and the controls that follow the play status are
// made from these rows, so a command is added or changed in one row.
#include "mainwindow/window_main.h"

#include "grid/VQVideoScreen.h"
#include "mainwindow/Ui_window_main.h"
#include "playlist/RecordFileItems.h"
#include "playwindow/Slider.h"
#include "playwindow/Widget_ControlBar.h"

#include <QAction>
#include <QToolButton>

std::vector<window_main::PlayControl> window_main::playControls() const
{
    Ui_window_main& ui = *m_pUi;
    Widget_ControlBar* bar = m_pVideoScreen->controlBar();
    VQVideoScreen* grid = m_pVideoScreen;
    constexpr int kNoEntry = -1;
    constexpr bool kFollows = true;
    return {
        {ui.m_pBtnPlay, bar->m_pBtnCBPlay, VQVideoScreen::kEntryPlayPause, {ui.scrollAreaWidgetContents->m_actPlay},
         [](window_main& w, bool) { w.PlayOrPause(); }, kFollows},
        {ui.m_pBtnStop, bar->m_pBtnCBStop, VQVideoScreen::kEntryStop, {}, [](window_main& w, bool) { w.Stop(); },
         kFollows},
        {ui.m_pBtnSingleFrameFoward, bar->m_pBtnCBSingleFoward, VQVideoScreen::kEntrySingleFrame, {},
         [](window_main& w, bool) { w.SingleFrameFoward(); }, kFollows},
        {ui.m_pBtnFast, bar->m_pBtnCBFast, VQVideoScreen::kEntryFast, {}, [](window_main& w, bool) { w.Fast(); },
         kFollows},
        {ui.m_pBtnSlow, bar->m_pBtnCBSlow, VQVideoScreen::kEntrySlow, {}, [](window_main& w, bool) { w.Slow(); },
         kFollows},
        // Stepping back has no command yet: its buttons stay hidden.
        {ui.m_pBtnSingleFrameBack, bar->m_pBtnCBSingleBack, kNoEntry, {}, nullptr, kFollows},
        {ui.m_pBtnSound, bar->m_pBtnCBSound, kNoEntry, {grid->mActSound},
         [](window_main& w, bool checked) { w.SoundBtnClicked(checked); }, kFollows},
        {ui.m_pBtnFullScreen, nullptr, kNoEntry, {grid->mActFullScreen},
         [](window_main& w, bool) { w.OnBtnFullScreenClicked(); }, kFollows},
        {ui.m_pBtnCapture, nullptr, kNoEntry, {grid->mActCapture}, [](window_main& w, bool) { w.OnBtnCaptureClicked(); },
         kFollows},
        {ui.m_pBtnRecord, nullptr, kNoEntry, {grid->mActRecord}, [](window_main& w, bool) { w.OnBtnRecordClicked(); },
         kFollows},
        {ui.m_pBtnZoom, nullptr, kNoEntry, {grid->mActZoom}, [](window_main& w, bool) { w.OnZoomClicked(); }, kFollows},
        {nullptr, nullptr, kNoEntry, {grid->mActProportion}, [](window_main& w, bool) { w.OnRenderClicked(); },
         !kFollows},
        {nullptr, nullptr, kNoEntry, {grid->mActFileInfo},
         [](window_main& w, bool checked) { w.ShowFileInfo(checked); }, !kFollows},
        {ui.m_pBtnSync, nullptr, kNoEntry, {}, [](window_main& w, bool) { w.PlayAll(); }, !kFollows},
        {ui.m_pBtnBack, nullptr, kNoEntry, {}, [](window_main& w, bool) { w.StopAll(); }, !kFollows},
    };
}

void window_main::connectPlayControls()
{
    for (const PlayControl& control : m_playControls) {
        // The bar's button is the window's button: its click is the window's click.
        if (control.button && control.barButton)
            connect(control.barButton, &QToolButton::clicked, control.button, &QToolButton::clicked);
        if (!control.run)
            continue;
        const auto run = control.run;
        if (control.button)
            connect(control.button, &QToolButton::clicked, this, [this, run](bool checked) { run(*this, checked); });
        QList<QAction*> actions = control.actions;
        if (control.playCtrlEntry >= 0 && control.playCtrlEntry < m_pVideoScreen->mPlayCtrlActions.size())
            actions << m_pVideoScreen->mPlayCtrlActions.at(control.playCtrlEntry);
        for (QAction* action : actions)
            connect(action, &QAction::triggered, this, [this, run](bool checked) { run(*this, checked); });
    }
}

void window_main::setPlayControlTips()
{
    // A button and the grid's menu entry for the same command say the same.
    for (const PlayControl& control : m_playControls) {
        if (control.button && control.playCtrlEntry >= 0)
            control.button->setToolTip(VQVideoScreen::playCtrlText(control.playCtrlEntry));
    }
}

void window_main::enablePlayControls(ControlRule mainRule, bool barToo, ControlRule barRule)
{
    for (const PlayControl& control : m_playControls) {
        if (!control.followsStatus)
            continue;
        if (control.button)
            mainRule.apply(control.button);
        if (barToo && control.barButton)
            barRule.apply(control.barButton);
    }
    mainRule.apply(m_pUi->m_pSlTime);
    if (barToo)
        barRule.apply(m_pVideoScreen->controlBar()->m_pSlCBTime);
}

void window_main::ControlRule::apply(QWidget* control) const
{
    control->setEnabled(only ? control == only : control != except);
}
