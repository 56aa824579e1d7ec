#include "ui/dumpfiledialog.h"

#include <QFileDialog>

namespace halvorn {

bool DumpFileDialog::Execute(QWidget *parent)
{
    // A new dialog each time, so an opening starts from the remembered choice and nothing else.
    QFileDialog dialog(parent, QString::fromLatin1(Title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({QString::fromLatin1(DumpFilter), QString::fromLatin1(AllFilter)});
    dialog.setDefaultSuffix(QString::fromLatin1(DefaultSuffix));
    // Overwriting is asked when a capture starts, not when a file is picked.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (!lastPath.isEmpty()) {
        // The filter first: choosing it afterwards would rewrite the name's suffix.
        dialog.selectNameFilter(lastFilter);
        dialog.selectFile(lastPath);
    }

    if (dialog.exec() != QDialog::Accepted)
        return false;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty())
        return false;
    lastPath = files.first();
    lastFilter = dialog.selectedNameFilter();
    return true;
}

} // namespace halvorn
