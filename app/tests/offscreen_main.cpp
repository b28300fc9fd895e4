// Test entry for application parts that need a QApplication but no display.
#include <QApplication>
#include <QLoggingCategory>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The player's own debug lines, which cases read through a message handler.
    QLoggingCategory::setFilterRules("vqplayer.debug=true");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
