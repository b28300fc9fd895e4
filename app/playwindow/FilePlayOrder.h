// Which entry of the file list a play window goes on with when a file ends, by the
// file play mode. Searches for an openable entry look at each entry at most once, so
// a list where nothing opens ends stopped instead of searching for ever.
#pragma once

#include <functional>

enum FilePlayMode : int {
    kSinglePlay = 0,
    kListPlay = 1,
    kSingleCircle = 2,
    kListCircle = 3,
};

struct NextFileChoice {
    int play = -1;     // index to play; -1: nothing is played
    int curIndex = 0;  // the window's current index after the search
};

// count entries, current index, and whether entry k can be opened. Single circle
// answers the current index when it lies inside the list (the caller checks by path).
NextFileChoice ChooseNextFile(int mode, int count, int current, const std::function<bool(int)>& openable);
