// Test entry whose application object is the player's single-instance application,
// with its lock and socket in a runtime folder of its own (no display needed).
#include "startup/VQSingleApplication.h"

#include <QLoggingCategory>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir runtime;
    if (!runtime.isValid())
        return 1;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    VQSingleApplication app(argc, argv);
    // The player's own debug lines, which cases read through a message handler.
    QLoggingCategory::setFilterRules("vqplayer.debug=true");
    if (app.isRunning())
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
