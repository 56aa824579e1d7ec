#pragma once

#include <QString>

class QWidget;

namespace halvorn {

// The save-file dialog for the dump file. It remembers, for the program's lifetime, the path and
// filter of the last confirmed choice and opens with them; a cancelled opening changes neither.
class DumpFileDialog
{
public:
    static constexpr const char *Title = "Set dump filename";
    static constexpr const char *DumpFilter = "Dump (.dmp) (*.dmp)";
    static constexpr const char *AllFilter = "All (*.*)";
    static constexpr const char *DefaultSuffix = "dmp";

    // Shows the dialog modally; true when the user confirmed a file.
    bool Execute(QWidget *parent);

    // The full path of the last confirmed choice; empty before the first.
    QString FileName() const { return lastPath; }

private:
    QString lastPath;
    QString lastFilter;
};

} // namespace halvorn
