// Pop-ups measured against the real clock.
#include "popup/Model_MsgHelper.h"
#include "popup/Widget_Popup.h"
#include "popup_test_util.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

using vqapptest::Popups;
using vqapptest::WaitFor;

namespace {

TEST(PopupTiming, ClosesAfter4000Ms)
{
    // A pointer resting over the pop-up would stop its count, so it is moved away first.
    QCursor::setPos(10, 10);
    Model_MsgHelper helper;
    QElapsedTimer clock;
    // Started before the request, so the measured time contains the whole count; the upper limit
    // leaves 1500 ms for delays.
    clock.start();
    helper << "closing soon";
    ASSERT_EQ(Popups().size(), 1);
    QPointer<Widget_Popup> popup(Popups().first());
    ASSERT_TRUE(WaitFor([&] { return popup.isNull(); }, 8000));
    const qint64 closedAfter = clock.elapsed();
    EXPECT_GE(closedAfter, 4000) << "never before its time";
    EXPECT_LT(closedAfter, 5500);
}

TEST(PopupTiming, StaysWhileHoveredAndClosesAfterLeaving)
{
    QCursor::setPos(10, 10);
    Model_MsgHelper helper;
    helper << "hover me";
    ASSERT_EQ(Popups().size(), 1);
    QPointer<Widget_Popup> popup(Popups().first());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup.data()));
    QCursor::setPos(popup->geometry().center());
    // Success here means that WaitFor runs out of time: ten seconds are two and a half full
    // counts.
    EXPECT_FALSE(WaitFor([&] { return popup.isNull(); }, 10000)) << "ten seconds under the pointer";
    ASSERT_FALSE(popup.isNull());
    QElapsedTimer clock;
    clock.start();
    QCursor::setPos(10, 10);
    EXPECT_TRUE(WaitFor([&] { return popup.isNull(); }, 6000));
    // Leaving starts a full count again, with 100 ms of tolerance below it.
    EXPECT_GE(clock.elapsed(), 3900);
    EXPECT_LT(clock.elapsed(), 5500);
}

TEST(PopupTiming, ThreeInARowCloseInOrder)
{
    QCursor::setPos(10, 10);
    Model_MsgHelper helper;
    QList<QPointer<Widget_Popup>> shown;
    for (const char* text : {"first", "second", "third"}) {
        const QList<Widget_Popup*> before = Popups();
        helper << text;
        for (Widget_Popup* p : Popups()) {
            if (!before.contains(p))
                shown.append(p);
        }
        // Spaces the deadlines 300 ms apart, at roughly 4000, 4300 and 4600 ms after the first
        // request, so that the polling below can tell them apart.
        QTest::qWait(300);
    }
    QList<int> closedOrder;
    ASSERT_TRUE(WaitFor(
        [&] {
            // A cleared pointer marks a closed pop-up, and its index is noted once. Two closing
            // between polls would be noted in index order.
            for (int i = 0; i < shown.size(); ++i) {
                if (shown[i].isNull() && !closedOrder.contains(i))
                    closedOrder.append(i);
            }
            return closedOrder.size() == 3;
        },
        7000));
    EXPECT_EQ(closedOrder, (QList<int>{0, 1, 2}));
}

} // namespace
