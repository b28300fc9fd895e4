// A helper process of a test (an X server, a window manager) that the kernel
// stops when the test process ends, however it ends.
#pragma once

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>

namespace vqapptest {

class ChildProcess : public QProcess
{
protected:
    void setupChildProcess() override { prctl(PR_SET_PDEATHSIG, SIGTERM); }
};

} // namespace vqapptest
