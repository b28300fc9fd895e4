// Names of a conversion: the target of a source in a folder, the temporary name the
// target is written under until it is complete, and whether a target would overwrite
// its own source.
#pragma once

#include <QString>

// Target folder + "/" + the source's file name with its extension (from the last
// ".") replaced by `extension` (such as ".mp4"): /rec/a.b.avf gives <folder>/a.b.mp4;
// a name without "." keeps its whole name.
QString ConvertTargetPath(const QString& source, const QString& targetFolder, const QString& extension);

// A name in the target's folder that does not exist yet and keeps the target's
// extension (the play library picks the container by it): "<folder>/.<name>.partN<ext>".
QString ConvertTemporaryPath(const QString& target);

// True when writing `target` would replace `source`: the same path, or a path that
// resolves to the same file.
bool ConvertTargetIsSource(const QString& source, const QString& target);
