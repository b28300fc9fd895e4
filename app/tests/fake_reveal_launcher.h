// A reveal launcher that records what it was asked to show.
#pragma once

#include "platform/FileReveal.h"

#include <QList>
#include <QStringList>
#include <QUrl>

namespace vqapptest {

// Constructing one registers it as the launcher and destroying it registers null, not an earlier
// launcher, so two must not overlap.
class FakeRevealLauncher : public vqapp::RevealLauncher
{
public:
    FakeRevealLauncher() { vqapp::SetRevealLauncher(this); }
    ~FakeRevealLauncher() override { vqapp::SetRevealLauncher(nullptr); }

    bool showItems(const QStringList& fileUris) override
    {
        shown.append(fileUris);
        return fileManagerAnswers;
    }
    bool openFolder(const QUrl& folder) override
    {
        folders.append(folder);
        return true;
    }

    // What showItems returns; set to false, it plays a file manager that did not answer.
    bool fileManagerAnswers = true;
    QList<QStringList> shown;
    QList<QUrl> folders;
};

} // namespace vqapptest
