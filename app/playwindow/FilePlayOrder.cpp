/*
 * Picks the next list entry by walking the indexes from a start point and asking the caller's
 * openable test about each one. With nothing openable, play stays -1 and only curIndex tells where
 * the window stands.
 */
#include "playwindow/FilePlayOrder.h"

namespace {

// Examines count entries from `first` on (wrapping when asked), each once.
NextFileChoice SearchFrom(int first, int count, bool wrap, const std::function<bool(int)>& openable)
{
    NextFileChoice choice;
    choice.curIndex = first - 1;
    const int steps = wrap ? count : count - first;
    for (int step = 0; step < steps; ++step) {
        // The modulo matters only when wrapping: with 4 entries and first 2, the order is 2, 3, 0,
        // 1.
        const int k = (first + step) % count;
        if (openable(k)) {
            choice.play = k;
            choice.curIndex = k;
            return choice;
        }
        choice.curIndex = k;
    }
    return choice;
}

} // namespace

NextFileChoice ChooseNextFile(int mode, int count, int current, const std::function<bool(int)>& openable)
{
    NextFileChoice choice;
    choice.curIndex = current;
    if (count <= 0)
        return choice;
    switch (mode) {
    case kListPlay:
        // At the last entry the list is finished: nothing plays and curIndex stays put.
        if (current + 1 >= count || current < -1)
            return choice;
        return SearchFrom(current + 1, count, false, openable);
    case kSingleCircle:
        if (current >= 0 && current < count)
            choice.play = current;
        return choice;
    case kListCircle: {
        const int first = (current + 1 >= count || current < -1) ? 0 : current + 1;
        NextFileChoice found = SearchFrom(first, count, true, openable);
        // A fruitless round must not move the window: it keeps its index, or 0 if the round began
        // at 0.
        if (found.play < 0)
            found.curIndex = first == 0 ? 0 : current;
        return found;
    }
    default:
        return choice;
    }
}
